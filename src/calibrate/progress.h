#ifndef OSTREL_CALIBRATE_PROGRESS_H
#define OSTREL_CALIBRATE_PROGRESS_H

#include <functional>
#include <mutex>
#include <ostream>
#include <vector>

namespace ostrel_calibrate
{
// What a run does after the schedule a Progress follows: `schedules` more like
// it (a rig's other children, each with a first pair of its own, the search
// included), then `edges` registrations between the children, side by side on
// `edge_threads` threads, each as long as set_edge_seconds says.
struct LaterWork
{
  int schedules = 0;
  int edges = 0;
  int edge_threads = 1;
};

class RigProgress;

// How far the calibration is, on standard error: a bar redrawn in place on a
// terminal, a plain line every tenth of the way for a log file. The time left
// counts every stage: the registrations left at the pace of those done, the
// refinement and verdict at the mean as they are estimated from its clouds
// (MeanStageSeconds), and whatever the run does after this schedule (a rig's
// other children and the registrations between them). The first pair is left
// out of the pace: it holds the search, when it runs, and starts from the rougher guess.
class Progress
{
public:
  // Seconds on a steady clock; a test gives its own.
  using TimeSource = std::function<double()>;

  Progress(std::ostream& out, bool terminal, int total_pairs, TimeSource clock = SteadySeconds);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // This schedule is child `child` of a rig whose children go side by side: it
  // tells `rig` how far it is, and the first child's own lines give way to the rig's.
  void JoinRig(RigProgress& rig, int child);

  void set_total(int total_pairs);
  void set_later_work(const LaterWork& later);
  // How long the refinement and verdict at the mean will take.
  void set_mean_stage_seconds(double seconds);
  // How long one edge between the children takes on one thread (EdgeSeconds).
  void set_edge_seconds(double seconds);
  void PairDone(int pairs_done);
  // Ends the bar's line, so that what follows starts on its own.
  void Finish();
  double elapsed_seconds() const;

  static double SteadySeconds();

private:
  double Remaining(int pairs_done, double elapsed);

  std::ostream& out_;
  bool terminal_;
  int total_pairs_;
  int last_line_tenth_ = 0;
  LaterWork later_;
  double mean_stage_seconds_ = 0.0;
  double edge_seconds_ = 0.0;
  double first_pair_seconds_ = 0.0;
  double seconds_per_pair_ = 0.0;
  bool bar_open_ = false;
  TimeSource clock_;
  double start_;
  RigProgress* rig_ = nullptr;
  int rig_child_ = 0;
};

// The progress of a rig whose children are calibrated side by side, as one
// line for the whole rig, in the same words as one child's: the pairs of all
// the children, and the time left of the child that ends last (each child's
// own estimate counts the rounds of children and the registrations between
// them after it). The line is written by the first child not yet done, on
// `out` under `output_lock`, which whatever else writes to `out` meanwhile holds too.
class RigProgress
{
public:
  RigProgress(std::ostream& out, bool terminal, int children, int pairs_each, std::mutex& output_lock,
              Progress::TimeSource clock = Progress::SteadySeconds);

  // Child `child` has begun: its time left counts from its first report on.
  void ChildStarted(int child);
  // Child `child` has done `pairs_done` of its `total_pairs` and expects `remaining` seconds more.
  void Report(int child, int pairs_done, int total_pairs, double remaining);
  // Until a child is done, the children after it leave the line to it.
  void ChildDone(int child);
  std::mutex& output_lock() { return output_lock_; }
  // Ends the bar's line, so that what follows starts on its own; call with `output_lock` held.
  void EndLine();

private:
  struct Child
  {
    int pairs_done = 0;
    int total_pairs = 0;
    double remaining = 0.0;
    double reported_at = 0.0;
    bool started = false;
    bool done = false;
  };

  int FirstNotDone() const;

  std::ostream& out_;
  bool terminal_;
  std::mutex& output_lock_;
  Progress::TimeSource clock_;
  double start_;
  std::mutex mutex_;
  std::vector<Child> children_;
  int last_line_tenth_ = 0;
  bool bar_open_ = false;
};
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_PROGRESS_H
