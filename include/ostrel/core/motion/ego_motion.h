#ifndef OSTREL_CORE_MOTION_EGO_MOTION_H
#define OSTREL_CORE_MOTION_EGO_MOTION_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ostrel/core/registration/registration.h"

namespace ostrel
{
// How the parent sensor moved between two of its clouds.
struct RigMotion
{
  double interval = 0.0;                                             // s between the two clouds' stamps
  double speed = 0.0;                                                // m/s
  double turn_rate = 0.0;                                            // rad/s, about whatever axis the rig turned
  Eigen::Matrix4f T_previous_current = Eigen::Matrix4f::Identity();  // the later pose in the earlier one's frame
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Registering a still sensor's consecutive clouds finds a few millimetres and
// hundredths of a degree of noise; above either of these the rig is moving.
// Slower, even a 50 ms stamp offset shifts the scene by 1 cm and 0.1 deg at most.
constexpr double kStillSpeed = 0.2;                    // m/s
constexpr double kStillTurnRate = 2.0 * M_PI / 180.0;  // rad/s
// A rig is taken for moving, and its pairs compensated, once this many
// consecutive pairs showed it moving, each much as the one before: a
// registration gone astray, or one that wanders on a scene too sparse for it,
// is no drive.
constexpr int kMovingPairsInARow = 3;
constexpr double kAgreement = 0.3;  // share of the speed and turn rate two consecutive motions may differ by
// Beyond that share, a turn rate may change by this much a second: a car
// swinging from one turn into the other (at 5 m/s, 0.25 m either side of its
// line every 12 m, up to 51 deg/s²) is one drive, not a registration gone astray.
constexpr double kTurnRateChange = 60.0 * M_PI / 180.0;  // rad/s²

bool IsMoving(const RigMotion& motion);
// Whether two consecutive motions are much the same drive (kAgreement).
bool Agree(const RigMotion& a, const RigMotion& b);

// The rig's motion over `seconds` (negative: back in time) at the speed and
// turn rate of `motion`: where the parent is then, in its frame now.
Eigen::Matrix4f MotionOver(const RigMotion& motion, double seconds);

// Seconds from each point's cloud stamp to when it was measured, in the
// cloud's point order; empty when the cloud does not carry them.
typedef std::vector<float> PointTimes;

// Moves the points of a sensor's cloud to where that sensor would have seen
// them at one instant, `lead` seconds before the cloud's stamp, the rig moving
// as `motion` says: a point measured `time` after the stamp is carried by the
// rig's motion over lead + time. `T_parent_sensor` is where the sensor sits on
// the parent (identity for the parent itself). Without times every point is
// taken at the stamp. Points with a time that is not finite stay where they are.
void MoveToInstant(Cloud& cloud, const PointTimes& times, double lead, const RigMotion& motion,
                   const Eigen::Matrix4f& T_parent_sensor);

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

  // The motion the rig keeps: the last one measured that agrees with the one
  // before it or with the steady one itself. A measurement unlike both (a
  // registration gone astray) is passed over, and one that was not made leaves
  // it as it was: the rig keeps roughly its speed and turn from cloud to cloud.
  // It also seeds the next registration.
  const std::optional<RigMotion>& steady() const { return steady_; }

private:
  int threads_;
  Cloud::Ptr previous_;
  std::uint64_t previous_stamp_us_ = 0;
  std::optional<RigMotion> steady_;
  std::optional<RigMotion> last_measured_;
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
  int offset_compensated_pairs = 0;  // pairs whose child was brought to the parent's instant
  int deskewed_pairs = 0;            // pairs whose both sweeps were deskewed with their point times
  // s, what the drive itself showed of the offset beyond the stamps' (time_offset.h): added to
  // every lead compensated from the mean on, and to the offset reported
  double measured_correction = 0.0;
};

// Adds one pair: its motion where measured, the two clouds' stamps, and what was compensated.
void AddToSummary(MotionSummary& summary, const std::optional<RigMotion>& motion, std::uint64_t parent_stamp_us,
                  std::uint64_t child_stamp_us, bool offset_compensated = false, bool deskewed = false);

// The rig counts as moving when it moved in most of the measured pairs.
bool IsMoving(const MotionSummary& summary);

// How far the motion moves the scene between the two clouds of a pair: the rig
// covers speed x (the time left between them) and turns by turn rate x the
// same, and a registration finds the mounting plus that much. Uncompensated,
// the time is |offset| + kSweepSkew: two sensors spinning out of phase see most
// of the scene kSweepSkew apart even with equal stamps (on the simulated rig
// turning at 1 rad/s with equal stamps the result turns 0.2 deg). What was
// compensated still leaves kCompensationError of its time: the ego-motion is
// measured a few per cent low on smeared sweeps.
constexpr double kSweepSkew = 0.004;  // s
constexpr double kCompensationError = 0.1;
struct MotionShift
{
  double translation = 0.0;  // m
  double rotation = 0.0;     // rad
};
MotionShift ShiftBetweenClouds(const MotionSummary& summary);
}  // namespace ostrel

#endif  // OSTREL_CORE_MOTION_EGO_MOTION_H
