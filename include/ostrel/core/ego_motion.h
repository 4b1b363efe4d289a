#ifndef OSTREL_CORE_EGO_MOTION_H
#define OSTREL_CORE_EGO_MOTION_H

#include <cstdint>
#include <optional>
#include <string>

#include <Eigen/Core>

#include "ostrel/core/registration.h"

namespace ostrel
{
// How the parent sensor moved between two of its clouds.
struct RigMotion
{
  double interval = 0.0;   // s between the two clouds' stamps
  double speed = 0.0;      // m/s
  double turn_rate = 0.0;  // rad/s, about whatever axis the rig turned
  Eigen::Matrix4f T_previous_current = Eigen::Matrix4f::Identity();  // the later pose in the earlier one's frame
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Registering a still sensor's consecutive clouds finds a few millimetres and
// hundredths of a degree of noise; above either of these the rig is moving.
constexpr double kStillSpeed = 0.2;                    // m/s
constexpr double kStillTurnRate = 0.5 * M_PI / 180.0;  // rad/s

bool IsMoving(const RigMotion& motion);

// The parent's motion from cloud to cloud, by a coarse registration of each
// cloud onto the one before, both thinned: about 20 ms a pair on one core.
class EgoMotionTracker
{
public:
  explicit EgoMotionTracker(int threads = 1) : threads_(threads) {}

  // The motion since the previous parent cloud handed in; none for the first
  // one, nor when the stamp does not advance (one cloud handed in again, a
  // recording that starts over) or the registration fails.
  std::optional<RigMotion> Track(const Cloud::ConstPtr& parent);

private:
  int threads_;
  Cloud::Ptr previous_;
  std::uint64_t previous_stamp_us_ = 0;
  // The last motion, as a seed: the rig keeps roughly its speed and turn from one cloud to the next.
  std::optional<RigMotion> last_;
};

// How the rig moved over the pairs whose estimates are averaged.
struct MotionSummary
{
  int pairs = 0;              // pairs whose motion was measured
  int moving_pairs = 0;       // of them, those in which the rig moved
  double speed = 0.0;         // m/s, mean over the measured pairs
  double turn_rate = 0.0;     // rad/s, mean
  double stamp_offset = 0.0;  // s, mean of the child's stamp minus the parent's, over all pairs
  int offset_pairs = 0;
};

// Adds one pair: its motion where measured, and the two clouds' stamps.
void AddToSummary(MotionSummary& summary, const std::optional<RigMotion>& motion, std::uint64_t parent_stamp_us,
                  std::uint64_t child_stamp_us);

// The rig counts as moving when it moved in most of the measured pairs.
bool IsMoving(const MotionSummary& summary);

// How far the motion moves the scene between the two clouds of a pair when
// neither the stamps' offset nor the sweeps are compensated: the rig covers
// speed x (|offset| + kSweepSkew) and turns by turn rate x the same time, and
// a registration finds the mounting plus that much. Two sensors spinning out of
// phase see most of the scene kSweepSkew apart even with equal stamps: on the
// simulated rig turning at 1 rad/s with equal stamps the result turns 0.2 deg.
constexpr double kSweepSkew = 0.004;  // s
struct MotionShift
{
  double translation = 0.0;  // m
  double rotation = 0.0;     // rad
};
MotionShift ShiftBetweenClouds(const MotionSummary& summary);

// "The rig is moving: 5.0 m/s, turning 57.3 deg/s (the child's stamps 30.0 ms
// after the parent's)", for the log, once when it is first seen moving.
std::string DescribeMotion(const RigMotion& motion, double stamp_offset);
}  // namespace ostrel

#endif  // OSTREL_CORE_EGO_MOTION_H
