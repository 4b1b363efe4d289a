#ifndef OSTREL_CALIBRATE_PROGRESS_H
#define OSTREL_CALIBRATE_PROGRESS_H

#include <functional>
#include <ostream>

namespace ostrel_calibrate
{
// The registrations between two children of a rig, both ways, in registered pairs' time.
double EdgeWork();

// What a run does after the schedule a Progress follows: `schedules` more like
// it (a rig's other children, each with a first pair of its own, the search
// included), then `pair_times` of registered pairs' time (the registrations
// between the children).
struct LaterWork
{
  int schedules = 0;
  double pair_times = 0.0;
};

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

  void set_total(int total_pairs);
  void set_later_work(const LaterWork& later);
  // How long the refinement and verdict at the mean will take.
  void set_mean_stage_seconds(double seconds);
  void PairDone(int pairs_done);
  // Ends the bar's line, so that what follows starts on its own.
  void Finish();
  double elapsed_seconds() const;

  static double SteadySeconds();

private:
  void DrawBar(int pairs_done, double elapsed, double remaining);
  void WriteLine(int pairs_done, double elapsed, double remaining);
  double Remaining(int pairs_done, double elapsed);

  std::ostream& out_;
  bool terminal_;
  int total_pairs_;
  int last_line_tenth_ = 0;
  LaterWork later_;
  double mean_stage_seconds_ = 0.0;
  double first_pair_seconds_ = 0.0;
  double seconds_per_pair_ = 0.0;
  bool bar_open_ = false;
  TimeSource clock_;
  double start_;
};
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_PROGRESS_H
