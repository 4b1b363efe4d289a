#ifndef OSTREL_CORE_MOTION_MOTION_COMPENSATION_H
#define OSTREL_CORE_MOTION_MOTION_COMPENSATION_H

#include <cstdint>
#include <optional>

#include <Eigen/Core>

#include "ostrel/core/config.h"
#include "ostrel/core/motion/ego_motion.h"
#include "ostrel/core/motion/time_offset.h"

namespace ostrel
{
// Per-point times of both clouds of a pair (ego_motion.h), where the clouds carry them.
struct PairTimes
{
  PointTimes parent;
  PointTimes child;
};

// What the rig's motion meant for one pair.
struct PairMotion
{
  // Counts 1-100: how the parent moved since the previous pair, as the tracker's
  // steady motion (EgoMotionTracker::steady); none when the stamp did not
  // advance or nothing was measured yet, or, before the rig was seen driving,
  // when this pair's registration failed.
  std::optional<RigMotion> since_previous;
  double stamp_offset = 0.0;        // s, the child's stamp minus the parent's
  bool moving = false;              // this pair and the kMovingPairsInARow - 1 before it showed the rig moving
  bool first_seen_moving = false;   // the first such pair: say so once (DescribeMotion)
  bool offset_compensated = false;  // the child was brought to the parent's instant
  bool deskewed = false;            // and both sweeps to their stamps, with their point times
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// The parent's clouds registered to each other, coarsely, to see whether the
// rig moves: while it does, each pair is moved to the parent's instant, and
// the pairs of the averaging window, so compensated, show the time offset
// between the sensors where the drive varies enough.
class MotionCompensation
{
public:
  explicit MotionCompensation(const Config& config);

  // How the parent moved up to this pair, and whether the rig is now taken for moving.
  PairMotion Track(const Cloud::ConstPtr& parent, const Cloud& child);

  // A moving rig's pair brought to the parent's stamp: the child, sitting at
  // `T_parent_child`, by the ego-motion over the time between the stamps, and
  // with `times` (one per point, in each cloud's order) every point from its
  // own instant. A still rig's pair is left as it came, to the bit.
  void Compensate(const PairTimes& times, const Eigen::Matrix4f& T_parent_child, PairMotion& pair,
                  Cloud::ConstPtr& parent, Cloud::ConstPtr& child) const;

  // A pair of the averaging window: its motion and stamps into the window's summary.
  void AddToWindow(const PairMotion& pair, std::uint64_t parent_stamp_us, std::uint64_t child_stamp_us);
  // Its estimate, where it was compensated, for the time offset's fit.
  void KeepEstimate(const PairMotion& pair, const Eigen::Matrix4f& T_parent_child, const PairTimes& times);

  // At the mean of a drive whose time offset was not given, when each of the
  // `averaged_pairs` was compensated: the offset from them, which every lead
  // compensated from then on follows where it is observable. Nothing for a
  // still rig, nor where the offset was given.
  const std::optional<TimeOffsetFit>& MeasureTimeOffset(const PairMotion& pair, int averaged_pairs);
  // s, the lead the window's pairs were compensated with: the stamps' offset and time_offset_ms.
  double CompensatedLead() const;

  bool seen_moving() const { return seen_moving_; }
  const MotionSummary& window() const { return window_; }
  std::optional<double> time_offset_ms() const;
  const std::optional<TimeOffsetFit>& time_offset_fit() const { return time_offset_fit_; }

private:
  double time_offset_ms_;
  bool time_offset_given_;
  EgoMotionTracker ego_motion_;
  MotionSummary window_;                 // over the pairs whose estimates are averaged
  CompensatedPairs compensated_window_;  // the averaged pairs, while each was compensated
  std::optional<TimeOffsetFit> time_offset_fit_;
  bool seen_moving_ = false;
  int moving_in_a_row_ = 0;  // consecutive pairs up to this one in which the rig moved alike

  double Lead(const PairMotion& pair) const;
};
}  // namespace ostrel

#endif  // OSTREL_CORE_MOTION_MOTION_COMPENSATION_H
