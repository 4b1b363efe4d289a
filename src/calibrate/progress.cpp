#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "ostrel/core/schedule/calibration.h"

namespace ostrel_calibrate
{
namespace
{
constexpr int kBarWidth = 30;

std::string Clock(double seconds)
{
  const long whole = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}
}  // namespace

double EdgeWork()
{
  // 19 to 23 pair times on each of the six pairs of the simulated car's corners, the loops and joint solve
  // included; pairs that do not overlap cost next to nothing, and most of a car's neighbours do.
  return 20.0;
}

Progress::Progress(std::ostream& out, bool terminal, int total_pairs, TimeSource clock)
  : out_(out), terminal_(terminal), total_pairs_(std::max(1, total_pairs)), clock_(std::move(clock)), start_(clock_())
{
}

double Progress::SteadySeconds()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Progress::set_total(int total_pairs)
{
  total_pairs_ = std::max(1, total_pairs);
}

double Progress::elapsed_seconds() const
{
  return clock_() - start_;
}

void Progress::set_later_work(const LaterWork& later)
{
  later_.schedules = std::max(0, later.schedules);
  later_.pair_times = std::max(0.0, later.pair_times);
}

void Progress::set_mean_stage_seconds(double seconds)
{
  mean_stage_seconds_ = std::max(0.0, seconds);
}

double Progress::Remaining(int pairs_done, double elapsed)
{
  constexpr int kRegistered = ostrel::kRegisteredPairs;
  if (pairs_done <= 1)
  {
    first_pair_seconds_ = elapsed;
    seconds_per_pair_ = elapsed;
  }
  else if (pairs_done <= kRegistered)
    seconds_per_pair_ = (elapsed - first_pair_seconds_) / (pairs_done - 1);
  // Pairs after the mean's are only applied it: they cost next to nothing.
  const double mean_stage = pairs_done <= kRegistered ? mean_stage_seconds_ : 0.0;
  // Each later schedule goes as this one: its first pair as long as this one's, the rest at this pace.
  const double schedule = first_pair_seconds_ + seconds_per_pair_ * (kRegistered - 1) + mean_stage_seconds_;
  return seconds_per_pair_ * (std::max(0, kRegistered - pairs_done) + later_.pair_times) + mean_stage +
         later_.schedules * schedule;
}

void Progress::PairDone(int pairs_done)
{
  const double elapsed = elapsed_seconds();
  const double remaining = Remaining(pairs_done, elapsed);
  if (terminal_)
  {
    DrawBar(pairs_done, elapsed, remaining);
    return;
  }
  const int tenth = pairs_done * 10 / total_pairs_;
  if (tenth > last_line_tenth_ || pairs_done == total_pairs_)
  {
    last_line_tenth_ = tenth;
    WriteLine(pairs_done, elapsed, remaining);
  }
}

void Progress::DrawBar(int pairs_done, double elapsed, double remaining)
{
  const int filled = std::min(kBarWidth, pairs_done * kBarWidth / total_pairs_);
  out_ << "\r[" << std::string(filled, '#') << std::string(kBarWidth - filled, '.') << "] pair " << pairs_done
       << " of " << total_pairs_ << ", " << Clock(elapsed) << " elapsed, " << Clock(remaining) << " remaining "
       << std::flush;
  bar_open_ = true;
}

void Progress::WriteLine(int pairs_done, double elapsed, double remaining)
{
  // Whole seconds would say "about 0 s" with two seconds to go: a short wait keeps its tenths.
  const int decimals = remaining < 10.0 ? 1 : 0;
  char text[128];
  std::snprintf(text, sizeof text, "pair %d of %d, %.1f s elapsed, about %.*f s remaining", pairs_done,
                total_pairs_, elapsed, decimals, remaining);
  out_ << text << std::endl;
}

void Progress::Finish()
{
  if (bar_open_)
    out_ << std::endl;
  bar_open_ = false;
}
}  // namespace ostrel_calibrate
