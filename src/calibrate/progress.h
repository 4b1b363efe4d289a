#ifndef OSTREL_CALIBRATE_PROGRESS_H
#define OSTREL_CALIBRATE_PROGRESS_H

#include <chrono>
#include <ostream>

namespace ostrel_calibrate
{
// One schedule's work of a single scene in registered pairs' time: the
// registrations and the refinement and verdict at the mean.
double ScheduleWork();
// The refinement and verdict of one scene alone, in the same units.
double RefinementWork();

// How far the calibration is, on standard error: a bar redrawn in place on a
// terminal, a plain line every tenth of the way for a log file. The time left
// counts every stage, in the time one registered pair takes: the registrations
// left, the refinement and verdict at the mean, and whatever the run does after
// this schedule (a rig's other children and the registrations between them).
// The first pair is left out of that time: it holds the search, when it runs,
// and starts from the rougher guess.
class Progress
{
public:
  Progress(std::ostream& out, bool terminal, int total_pairs);

  void set_total(int total_pairs);
  // The work after this schedule, in registered pairs' time.
  void set_later_work(double pair_times);
  // The scenes the refinement at the mean will be run on.
  void set_scenes(int scenes);
  void PairDone(int pairs_done);
  // Ends the bar's line, so that what follows starts on its own.
  void Finish();
  double elapsed_seconds() const;

private:
  void DrawBar(int pairs_done, double elapsed, double remaining);
  void WriteLine(int pairs_done, double elapsed, double remaining);
  double Remaining(int pairs_done, double elapsed);

  std::ostream& out_;
  bool terminal_;
  int total_pairs_;
  int last_line_tenth_ = 0;
  double later_work_ = 0.0;
  int scenes_ = 1;
  double first_pair_seconds_ = 0.0;
  double seconds_per_pair_ = 0.0;
  bool bar_open_ = false;
  std::chrono::steady_clock::time_point start_;
};
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_PROGRESS_H
