#include "ostrel/core/registration/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel
{
namespace
{
// Threads of the process that are not workers: the main thread, a reader's, the middleware's.
constexpr int kThreadsKeptForTheRest = 8;
// How long a thread that finished its part of a job looks for the next before
// it sleeps: an NDT iteration's sums come a few microseconds apart, and waking
// a sleeping thread takes longer than many of them.
constexpr std::chrono::microseconds kLookForWork(200);

// One ForEachItem: its items, taken in turn by the caller and whichever of
// the set's threads join it, each joining one under a worker number of its own.
struct Job
{
  Job(int items, int width, const std::function<void(int, int)>& work) : items(items), width(width), work(work) {}

  void RunItems(int worker)
  {
    for (int item = next_item++; item < items; item = next_item++)
      work(item, worker);
  }
  bool exhausted() const { return next_item.load() >= items; }
  void Stop() { next_item = items; }

  const int items;
  const int width;
  const std::function<void(int, int)>& work;
  std::atomic<int> next_item{0};
  // Guarded by the set's mutex.
  int workers_joined = 1;  // the caller is worker 0
  int helpers_inside = 0;
  std::exception_ptr failure;
};

// The process's threads, started as jobs ask for them and kept: a job's
// threads are those free when it starts, so jobs side by side, or one within
// another, share them without ever waiting for a thread that is not working.
class ThreadSet
{
public:
  // Never destroyed: its threads wait for work until the process ends, and a
  // job still running at exit must not find its set gone.
  static ThreadSet& Instance()
  {
    static ThreadSet* const set = new ThreadSet;
    return *set;
  }

  void Run(Job& job)
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_.push_back(&job);
      open_count_ = static_cast<int>(open_.size());
      widest_ = std::max(widest_, job.width);
      const int wanted = std::min(job.width, job.items) - 1;
      StartThreads(wanted - idle_);
      for (int i = 0; i < wanted; ++i)
        work_posted_.notify_one();
    }
    std::exception_ptr failure;
    try
    {
      job.RunItems(0);
    }
    catch (...)
    {
      failure = std::current_exception();
      job.Stop();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    Close(job);
    helper_left_.wait(lock, [&] { return job.helpers_inside == 0; });
    if (!failure)
      failure = job.failure;
    if (failure)
      std::rethrow_exception(failure);
  }

  std::optional<int> TakeRefusal()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!refused_ || refusal_said_)
      return std::nullopt;
    refusal_said_ = true;
    return static_cast<int>(threads_.size()) + 1;
  }

private:
  ThreadSet() = default;

  // Under the mutex. Never more threads than the widest job asked for, its
  // caller aside: jobs side by side and within each other (a rig's children,
  // each child's search and registrations) share that budget instead of adding theirs up.
  void StartThreads(int count)
  {
    const int most = std::min(widest_, MaxWorkers()) - 1;
    for (int i = 0; i < count && !refused_ && static_cast<int>(threads_.size()) < most; ++i)
    {
      try
      {
        threads_.emplace_back(&ThreadSet::Serve, this);
        ++idle_;
      }
      catch (const std::exception&)
      {
        // Nothing of the set depends on the thread that did not start.
        refused_ = true;
      }
    }
  }

  // Under the mutex: no later thread joins `job`.
  void Close(Job& job)
  {
    const auto at = std::find(open_.begin(), open_.end(), &job);
    if (at != open_.end())
      open_.erase(at);
    open_count_ = static_cast<int>(open_.size());
  }

  void Serve()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;)
    {
      if (open_.empty())
      {
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kLookForWork;
        while (open_count_.load() == 0 && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        lock.lock();
      }
      work_posted_.wait(lock, [this] { return !open_.empty(); });
      Job& job = *open_.front();
      const int worker = job.workers_joined++;
      if (job.workers_joined >= job.width)
      {
        open_.pop_front();
        open_count_ = static_cast<int>(open_.size());
      }
      ++job.helpers_inside;
      --idle_;
      lock.unlock();
      try
      {
        job.RunItems(worker);
      }
      catch (...)
      {
        job.Stop();
        lock.lock();
        if (!job.failure)
          job.failure = std::current_exception();
        lock.unlock();
      }
      lock.lock();
      if (job.exhausted())
        Close(job);
      ++idle_;
      // The job's caller may return, and the job end, as soon as the lock is let go.
      if (--job.helpers_inside == 0)
        helper_left_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_posted_;
  std::condition_variable helper_left_;
  std::deque<Job*> open_;           // jobs that more threads may join
  std::atomic<int> open_count_{0};  // their number, for threads looking for work without the mutex
  std::vector<std::thread> threads_;
  int idle_ = 0;    // threads started that are not in a job
  int widest_ = 1;  // the most workers a job asked for
  bool refused_ = false;
  bool refusal_said_ = false;
};
}  // namespace

int UsableCores()
{
  // A mask as wide as the kernel's: a machine of more than 1024 CPUs takes a larger one.
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2)
  {
    cpu_set_t* const mask = CPU_ALLOC(cpus);
    if (mask == nullptr)
      break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const bool read = sched_getaffinity(0, size, mask) == 0;
    const int error = errno;
    const int count = read ? CPU_COUNT_S(size, mask) : 0;
    CPU_FREE(mask);
    if (read)
      return std::max(1, count);
    if (error != EINVAL)
      break;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int MaxWorkers()
{
  return std::max(64, 4 * UsableCores()) - kThreadsKeptForTheRest;
}

int ResolveThreadCount(int requested)
{
  return std::min(requested > 0 ? requested : UsableCores(), MaxWorkers());
}

std::optional<int> TakeThreadRefusal()
{
  return ThreadSet::Instance().TakeRefusal();
}

WorkerPool::WorkerPool(int threads) : threads_(ResolveThreadCount(threads)) {}

void WorkerPool::ForEachItem(int items, const std::function<void(int, int)>& work) const
{
  if (threads_ == 1 || items <= 1)
  {
    for (int item = 0; item < items; ++item)
      work(item, 0);
    return;
  }
  Job job(items, threads_, work);
  ThreadSet::Instance().Run(job);
}
}  // namespace ostrel
