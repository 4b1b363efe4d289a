/*
 * Undoes the rig's own motion in a pair of clouds and, after a drive, measures how far the child's
 * clock is off. Track decides whether a pair is moving, Compensate acts on that and marks the
 * pair, and AddToWindow and KeepEstimate read those marks, so a pair has to pass through them in
 * this order. MeasureTimeOffset then fits the kept estimates, and its correction enters the lead
 * of later pairs.
 */
#include "ostrel/core/motion/motion_compensation.h"

#include <cmath>

namespace ostrel
{
namespace
{
// Mean of a cloud's finite point times (s from its stamp); 0 without any.
double MeanTime(const PointTimes& times)
{
  double sum = 0.0;
  std::size_t counted = 0;
  for (const float time : times)
    if (std::isfinite(time))
    {
      sum += time;
      ++counted;
    }
  return counted > 0 ? sum / static_cast<double>(counted) : 0.0;
}
}  // namespace

MotionCompensation::MotionCompensation(const Config& config)
  : time_offset_ms_(config.time_offset_ms),
    time_offset_given_(config.time_offset_given),
    ego_motion_(config.ndt_threads)
{
}

PairMotion MotionCompensation::Track(const Cloud::ConstPtr& parent, const Cloud& child)
{
  PairMotion pair;
  const std::optional<RigMotion> measured = ego_motion_.Track(parent);
  const std::optional<RigMotion>& steady = ego_motion_.steady();
  // The pair carries the steady motion, not its own raw measurement; that measurement only decides
  // whether there is one.
  pair.since_previous = measured ? steady : std::nullopt;
  pair.stamp_offset = (static_cast<double>(child.header.stamp) - static_cast<double>(parent->header.stamp)) * 1e-6;
  const bool moved_alike = measured && IsMoving(*measured) && steady && Agree(*measured, *steady);
  moving_in_a_row_ = moved_alike ? moving_in_a_row_ + 1 : 0;
  const bool seen_before = seen_moving_;
  // Latched: a later stop resets the row but not this flag.
  seen_moving_ = seen_moving_ || moving_in_a_row_ >= kMovingPairsInARow;
  // Once the rig was seen driving, a pair whose own measurement went astray is taken at the steady motion.
  if (seen_moving_ && !pair.since_previous && steady)
    pair.since_previous = steady;
  pair.moving = seen_moving_ && pair.since_previous && IsMoving(*pair.since_previous);
  // True for at most one pair, the one that sets the latch.
  pair.first_seen_moving = pair.moving && !seen_before;
  return pair;
}

void MotionCompensation::Compensate(const PairTimes& times, const Eigen::Matrix4f& T_parent_child, PairMotion& pair,
                                    Cloud::ConstPtr& parent, Cloud::ConstPtr& child) const
{
  if (!pair.moving)
    return;
  const RigMotion& motion = *pair.since_previous;
  // Both clouds need a time for every point; otherwise neither is deskewed and only the lead is
  // undone.
  const bool timed = times.parent.size() == parent->size() && times.child.size() == child->size();
  if (timed)
  {
    Cloud::Ptr deskewed(new Cloud(*parent));
    MoveToInstant(*deskewed, times.parent, 0.0, motion, Eigen::Matrix4f::Identity());
    parent = deskewed;
  }
  Cloud::Ptr moved(new Cloud(*child));
  // Empty times make the whole child cloud move by the lead alone.
  MoveToInstant(*moved, timed ? times.child : PointTimes(), Lead(pair), motion, T_parent_child);
  child = moved;
  pair.offset_compensated = true;
  pair.deskewed = timed;
}

void MotionCompensation::AddToWindow(const PairMotion& pair, std::uint64_t parent_stamp_us,
                                     std::uint64_t child_stamp_us)
{
  AddToSummary(window_, pair.since_previous, parent_stamp_us, child_stamp_us, pair.offset_compensated, pair.deskewed);
}

void MotionCompensation::KeepEstimate(const PairMotion& pair, const Eigen::Matrix4f& T_parent_child,
                                      const PairTimes& times)
{
  // Compensate sets this mark only on a moving pair, which has a motion, so since_previous can be
  // read below.
  if (!pair.offset_compensated)
    return;
  // Lead is worked out anew here, so it equals the one used on the cloud only if no new correction
  // was measured in between.
  compensated_window_.push_back({T_parent_child, *pair.since_previous, Lead(pair),
                                 pair.deskewed ? MeanTime(times.parent) : 0.0,
                                 pair.deskewed ? MeanTime(times.child) : 0.0});
}

const std::optional<TimeOffsetFit>& MotionCompensation::MeasureTimeOffset(const PairMotion& pair, int averaged_pairs)
{
  // Only a drive whose every averaged pair was compensated shows the offset; a still rig pays nothing.
  const bool all_compensated = static_cast<int>(compensated_window_.size()) == averaged_pairs;
  // A configured offset is never overruled by a fit. In each of these cases the earlier result is
  // returned, which may be empty.
  if (time_offset_given_ || !seen_moving_ || !all_compensated || !pair.since_previous)
    return time_offset_fit_;
  time_offset_fit_ = FitTimeOffset(compensated_window_, *pair.since_previous);
  // Measured against the lead without any correction, so a repeated fit replaces the old
  // correction instead of adding to it. With a mean stamp offset of 0.030 s, 5 ms configured and a
  // fitted lead of 0.041 s, the correction is 0.006 s.
  if (time_offset_fit_->observable)
    window_.measured_correction = time_offset_fit_->lead - CompensatedLead();
  return time_offset_fit_;
}

double MotionCompensation::CompensatedLead() const
{
  return window_.stamp_offset + time_offset_ms_ / 1000.0;
}

std::optional<double> MotionCompensation::time_offset_ms() const
{
  // One uncompensated pair in the window is enough to withhold the offset.
  if (window_.offset_pairs == 0 || window_.offset_compensated_pairs != window_.offset_pairs)
    return std::nullopt;
  // With the numbers above this gives 1000 * 0.036 + 5 = 41 ms.
  return 1000.0 * (window_.stamp_offset + window_.measured_correction) + time_offset_ms_;
}

double MotionCompensation::Lead(const PairMotion& pair) const
{
  // Uses the pair's own stamp offset where CompensatedLead takes the window's mean, so jitter
  // between stamps is followed pair by pair.
  return pair.stamp_offset + time_offset_ms_ / 1000.0 + window_.measured_correction;
}
}  // namespace ostrel
