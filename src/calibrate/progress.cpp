#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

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

Progress::Progress(std::ostream& out, bool terminal, int total_pairs)
  : out_(out), terminal_(terminal), total_pairs_(std::max(1, total_pairs)), start_(std::chrono::steady_clock::now())
{
}

void Progress::set_total(int total_pairs)
{
  total_pairs_ = std::max(1, total_pairs);
}

double Progress::elapsed_seconds() const
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::PairDone(int pairs_done)
{
  const double elapsed = elapsed_seconds();
  const double remaining = elapsed / pairs_done * std::max(0, total_pairs_ - pairs_done);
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
  char text[128];
  std::snprintf(text, sizeof text, "pair %d of %d, %.1f s elapsed, about %.0f s remaining", pairs_done,
                total_pairs_, elapsed, remaining);
  out_ << text << std::endl;
}

void Progress::Finish()
{
  if (bar_open_)
    out_ << std::endl;
  bar_open_ = false;
}
}  // namespace ostrel_calibrate
