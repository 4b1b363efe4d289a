#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "ostrel/core/schedule/calibration.h"
#include "stage_cost.h"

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

void DrawBar(std::ostream& out, int pairs_done, int total_pairs, double elapsed, double remaining)
{
  const int filled = std::min(kBarWidth, pairs_done * kBarWidth / total_pairs);
  out << "\r[" << std::string(filled, '#') << std::string(kBarWidth - filled, '.') << "] pair " << pairs_done << " of "
      << total_pairs << ", " << Clock(elapsed) << " elapsed, " << Clock(remaining) << " remaining " << std::flush;
}

void WriteLine(std::ostream& out, int pairs_done, int total_pairs, double elapsed, double remaining)
{
  // Whole seconds would say "about 0 s" with two seconds to go: a short wait keeps its tenths.
  const int decimals = remaining < 10.0 ? 1 : 0;
  char text[128];
  std::snprintf(text, sizeof text, "pair %d of %d, %.1f s elapsed, about %.*f s remaining\n", pairs_done, total_pairs,
                elapsed, decimals, remaining);
  out << text << std::flush;
}

// Whether a plain line is due: at each tenth of the way, and at the end.
bool LineDue(int pairs_done, int total_pairs, int& last_line_tenth)
{
  const int tenth = pairs_done * 10 / total_pairs;
  if (tenth <= last_line_tenth && pairs_done != total_pairs)
    return false;
  last_line_tenth = tenth;
  return true;
}
}  // namespace

Progress::Progress(std::ostream& out, bool terminal, int total_pairs, TimeSource clock)
  : out_(out), terminal_(terminal), total_pairs_(std::max(1, total_pairs)), clock_(std::move(clock)), start_(clock_())
{
}

Progress::~Progress()
{
  if (rig_ != nullptr)
    rig_->ChildDone(rig_child_);
}

void Progress::JoinRig(RigProgress& rig, int child)
{
  rig_ = &rig;
  rig_child_ = child;
  rig.ChildStarted(child);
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
  later_.edges = std::max(0, later.edges);
  later_.edge_threads = std::max(1, later.edge_threads);
}

void Progress::set_edge_seconds(double seconds)
{
  edge_seconds_ = std::max(0.0, seconds);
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
  return seconds_per_pair_ * std::max(0, kRegistered - pairs_done) + mean_stage + later_.schedules * schedule +
         EdgesWallSeconds(later_.edges, edge_seconds_, later_.edge_threads);
}

void Progress::PairDone(int pairs_done)
{
  const double elapsed = elapsed_seconds();
  const double remaining = Remaining(pairs_done, elapsed);
  if (rig_ != nullptr)
  {
    rig_->Report(rig_child_, pairs_done, total_pairs_, remaining);
    // The first child's lines are the rig's.
    if (rig_child_ == 0)
      return;
  }
  if (terminal_)
  {
    DrawBar(out_, pairs_done, total_pairs_, elapsed, remaining);
    bar_open_ = true;
  }
  else if (LineDue(pairs_done, total_pairs_, last_line_tenth_))
    WriteLine(out_, pairs_done, total_pairs_, elapsed, remaining);
}

void Progress::Finish()
{
  if (rig_ != nullptr && rig_child_ == 0)
  {
    const std::lock_guard<std::mutex> lock(rig_->output_lock());
    rig_->EndLine();
  }
  if (bar_open_)
    out_ << std::endl;
  bar_open_ = false;
}

RigProgress::RigProgress(std::ostream& out, bool terminal, int children, int pairs_each, std::mutex& output_lock,
                         Progress::TimeSource clock)
  : out_(out),
    terminal_(terminal),
    output_lock_(output_lock),
    clock_(std::move(clock)),
    start_(clock_()),
    children_(std::max(1, children))
{
  for (Child& child : children_)
    child.total_pairs = std::max(1, pairs_each);
}

int RigProgress::FirstNotDone() const
{
  // The children start in their order: one before the writer that is not yet started is about to, and the
  // line waits for it rather than be written beside that child's first lines.
  for (std::size_t i = 0; i < children_.size(); ++i)
    if (!children_[i].done)
      return static_cast<int>(i);
  return -1;
}

void RigProgress::Report(int child, int pairs_done, int total_pairs, double remaining)
{
  const std::lock_guard<std::mutex> lock(mutex_);
  const double now = clock_();
  Child& reported = children_.at(child);
  reported.pairs_done = pairs_done;
  reported.total_pairs = std::max(1, total_pairs);
  reported.remaining = remaining;
  reported.reported_at = now;
  reported.started = true;
  if (FirstNotDone() != child)
    return;
  // Until its second pair a child's pace is its first pair's, the search included: the others' estimates
  // count its time as they count a child not yet started.
  const auto estimated = [](const Child& each) { return each.started && each.pairs_done > 1; };
  // A done child's estimate is its guess of the children after it and the edges; once every child not
  // done has an estimate of its own, theirs say it from their own pace instead.
  const bool each_estimated =
      std::all_of(children_.begin(), children_.end(), [&](const Child& each) { return each.done || estimated(each); });
  int done = 0;
  int total = 0;
  double left = 0.0;
  for (const Child& each : children_)
  {
    done += each.pairs_done;
    total += each.total_pairs;
    // A child that reported a while ago has come that much nearer its end since.
    if (estimated(each) && !(each.done && each_estimated))
      left = std::max(left, each.remaining - (now - each.reported_at));
  }
  const double elapsed = now - start_;
  const std::lock_guard<std::mutex> writing(output_lock_);
  if (terminal_)
  {
    DrawBar(out_, done, total, elapsed, left);
    bar_open_ = true;
  }
  else if (LineDue(done, total, last_line_tenth_) || pairs_done == total_pairs)
    WriteLine(out_, done, total, elapsed, left);
}

void RigProgress::ChildStarted(int child)
{
  const std::lock_guard<std::mutex> lock(mutex_);
  Child& started = children_.at(child);
  started.started = true;
  started.reported_at = clock_();
}

void RigProgress::ChildDone(int child)
{
  const std::lock_guard<std::mutex> lock(mutex_);
  children_.at(child).done = true;
}

void RigProgress::EndLine()
{
  if (bar_open_)
    out_ << std::endl;
  bar_open_ = false;
}
}  // namespace ostrel_calibrate
