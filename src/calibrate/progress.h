#ifndef OSTREL_CALIBRATE_PROGRESS_H
#define OSTREL_CALIBRATE_PROGRESS_H

#include <chrono>
#include <ostream>

namespace ostrel_calibrate
{
// How far the calibration is, on standard error: a bar redrawn in place on a
// terminal, a plain line every tenth of the way for a log file.
class Progress
{
public:
  Progress(std::ostream& out, bool terminal, int total_pairs);

  void set_total(int total_pairs);
  void PairDone(int pairs_done);
  // Ends the bar's line, so that what follows starts on its own.
  void Finish();
  double elapsed_seconds() const;

private:
  void DrawBar(int pairs_done, double elapsed, double remaining);
  void WriteLine(int pairs_done, double elapsed, double remaining);

  std::ostream& out_;
  bool terminal_;
  int total_pairs_;
  int last_line_tenth_ = 0;
  bool bar_open_ = false;
  std::chrono::steady_clock::time_point start_;
};
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_PROGRESS_H
