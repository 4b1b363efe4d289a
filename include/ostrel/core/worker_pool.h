#ifndef OSTREL_CORE_WORKER_POOL_H
#define OSTREL_CORE_WORKER_POOL_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel
{
// The threads a setting asks for: itself, or every core for 0 (or less).
int ResolveThreadCount(int requested);

// A fixed set of threads that run one task together, the caller as worker 0:
// an NDT registration sums its derivatives a few hundred times, too often to
// start threads for each sum.
class WorkerPool
{
public:
  explicit WorkerPool(int threads);
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs work(item, worker) once for every item in 0..items-1, each taken by
  // whichever worker is free next; what a worker keeps between items is its own.
  void ForEachItem(int items, const std::function<void(int, int)>& work);

private:
  // Runs task(worker) once on every worker and returns when all have finished.
  void Run(const std::function<void(int)>& task);
  void Serve(int worker);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(int)>* task_ = nullptr;
  std::size_t busy_ = 0;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
};
}  // namespace ostrel

#endif  // OSTREL_CORE_WORKER_POOL_H
