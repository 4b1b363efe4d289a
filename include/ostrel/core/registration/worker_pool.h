#ifndef OSTREL_CORE_REGISTRATION_WORKER_POOL_H
#define OSTREL_CORE_REGISTRATION_WORKER_POOL_H

#include <functional>
#include <optional>

namespace ostrel
{
// Cores this process may run on: its affinity mask (taskset, a container's CPU
// set), not the machine's count.
int UsableCores();

// The most threads the process's work runs on at once, the caller's own
// included: max(64, 4 x usable cores) threads in all, less a few kept for the
// main thread, the readers and the middleware. More would only take threads
// other programs of the machine need, and make nothing faster.
int MaxWorkers();

// The threads a setting asks for: itself, or every usable core for 0 (or
// less), and never more than MaxWorkers().
int ResolveThreadCount(int requested);

// Once a process, after the system refused to start a thread: the threads
// the work goes on with, the caller's included; nullopt before, and after it
// was taken once (describe_registration.h says it).
std::optional<int> TakeThreadRefusal();

// Runs items on up to `threads` workers: the caller, as worker 0, and threads
// of the process's one set, started the first time work asks for them and kept
// for the next, never more in all than the widest ForEachItem so far asked
// for (at most MaxWorkers()). Constructing one starts nothing, so a
// registration, a search stage or a whole front end may each make their own;
// several may run at once, from any thread, also from within an item: each
// takes the set's threads that are free, and its caller works through its
// items itself when none is. A thread the system refuses means
// fewer threads (TakeThreadRefusal), never a failure.
//
// This is the thread budget of the whole process: work that runs side by side
// (the children of a rig, the edges between them) asks for ResolveThreadCount
// of the user's setting and shares the same threads, instead of starting its own.
class WorkerPool
{
public:
  explicit WorkerPool(int threads);

  // The most workers one ForEachItem uses: the threads asked for, resolved.
  int size() const { return threads_; }

  // Runs work(item, worker) once for every item in 0..items-1, each taken by
  // whichever worker is free next, `worker` in 0..size()-1 and held by one
  // thread at a time: what a worker keeps between items is its own. Returns
  // once every item has run; the first exception an item threw is thrown here.
  void ForEachItem(int items, const std::function<void(int, int)>& work) const;

private:
  int threads_;
};
}  // namespace ostrel

#endif  // OSTREL_CORE_REGISTRATION_WORKER_POOL_H
