/*
 * Runs one task on a fixed set of threads, the caller among them as worker 0. Run publishes the
 * task under the mutex and raises the generation; each thread in Serve sees the new number, runs
 * the task and counts itself out. Run returns when that count is zero, so a task may refer to the
 * caller's locals.
 */
#include "ostrel/core/worker_pool.h"

#include <algorithm>
#include <atomic>

namespace ostrel
{
int ResolveThreadCount(int requested)
{
  return requested > 0 ? requested : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

WorkerPool::WorkerPool(int threads)
{
  // Starts at 1 because the caller is worker 0: 4 threads start 3 here, 1 starts none.
  for (int worker = 1; worker < threads; ++worker)
    workers_.emplace_back([this, worker] { Serve(worker); });
}

WorkerPool::~WorkerPool()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_)
    worker.join();
}

void WorkerPool::Run(const std::function<void(int)>& task)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = &task;
    busy_ = workers_.size();
    ++generation_;
  }
  wake_.notify_all();
  task(0);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return busy_ == 0; });
  task_ = nullptr;
}

void WorkerPool::ForEachItem(int items, const std::function<void(int, int)>& work)
{
  // Shared by the workers, so a slow item holds up one worker while the others take the rest.
  std::atomic<int> next_item(0);
  Run([&](int worker) {
    for (int item = next_item++; item < items; item = next_item++)
      work(item, worker);
  });
}

void WorkerPool::Serve(int worker)
{
  std::uint64_t served = 0;
  for (;;)
  {
    const std::function<void(int)>* task = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != served; });
      if (stopping_)
        return;
      served = generation_;
      task = task_;
    }
    (*task)(worker);
    std::lock_guard<std::mutex> lock(mutex_);
    if (--busy_ == 0)
      done_.notify_one();
  }
}
}  // namespace ostrel
