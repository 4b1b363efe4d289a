#ifndef OSTREL_CORE_MOTION_TIME_OFFSET_H
#define OSTREL_CORE_MOTION_TIME_OFFSET_H

#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "ostrel/core/motion/ego_motion.h"

namespace ostrel
{
// One averaged pair of a drive: the estimate its registration found, and how
// its clouds were brought to the parent's stamp before it.
struct CompensatedPair
{
  Eigen::Matrix4f estimate = Eigen::Matrix4f::Identity();
  RigMotion motion;          // the rig's steady motion over the parent's interval up to this pair, compensated with
  double lead = 0.0;         // s, the child's sweep taken to start this much after the parent's stamp
  double parent_time = 0.0;  // s, mean of the parent's point times, where they were deskewed (else 0)
  double child_time = 0.0;   // s, the same of the child's
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
typedef std::vector<CompensatedPair, Eigen::aligned_allocator<CompensatedPair>> CompensatedPairs;

// A pair compensated over a lead other than the time that really lay between
// the two sweeps is registered at the mounting and the rig's move over the
// difference, MotionOver(motion, true lead - lead) · mounting where the rig
// keeps its motion. Where the motion is the same in every pair (straight at
// constant speed, a steady circle) that move is one more constant part of the
// mounting, and nothing tells the two apart; where it varies, the true lead is
// the one that makes every pair's estimate, taken back by its own move, agree
// on one mounting. The rig's path is taken from the motions measured around
// each pair, one per interval of the parent, not from the one motion each
// pair was compensated with: a turn that swings would otherwise be taken as
// part of the offset.
struct TimeOffsetFit
{
  // The motion varied enough and the estimates agree on one lead closely enough to use it.
  bool observable = false;
  double lead = 0.0;            // s, when the child's sweeps start after the parent's stamps
  double standard_error = 0.0;  // s, of `lead`, from how far the pairs still disagree
  // How much the pairs' estimates move, beyond their mean move, per second of
  // lead, root mean square, in metres a second (rotations weighed as the
  // trusted bars weigh them, 2 cm for 0.2 deg): what makes the offset visible.
  double motion_spread = 0.0;
  // Each pair's estimate taken back to `lead` (observable), and their element-wise mean.
  std::vector<Eigen::Matrix4f, Eigen::aligned_allocator<Eigen::Matrix4f>> estimates;
  Eigen::Matrix4f mounting = Eigen::Matrix4f::Identity();
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Below this spread the offset moves the pairs too little, or too much alike:
// on the steady drives the spread is the ego-motion's own noise.
constexpr double kMinMotionSpread = 0.5;  // m/s
// A lead known worse than this is not used: the mounting would move by more than it gains.
constexpr double kMaxLeadStandardError = 0.002;  // s

// The lead of the averaged pairs of a drive, consecutive and in order, by
// Gauss-Newton from the lead they were compensated with. `after_last`: the
// motion over the parent's interval after the last of them. A few thousand 4x4
// products, no registration.
TimeOffsetFit FitTimeOffset(const CompensatedPairs& pairs, const RigMotion& after_last);
}  // namespace ostrel

#endif  // OSTREL_CORE_MOTION_TIME_OFFSET_H
