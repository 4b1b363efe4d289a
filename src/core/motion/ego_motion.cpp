#include "ostrel/core/motion/ego_motion.h"

#include <algorithm>
#include <cmath>

#include <pcl/common/transforms.h>
#include <Eigen/Geometry>

#include "ostrel/core/pose.h"
#include "ostrel/core/registration/nearest_points.h"

namespace ostrel
{
namespace
{
// Coarse on purpose: the motion is wanted to a few centimetres a cloud, not
// to the calibration's millimetres, at a sixth of the cost of the calibration's registration.
// Enough of a LiDAR's cloud to keep a handful of points in each of the
// target's cells, and to place the next cloud on them; smaller clouds are used whole.
constexpr std::size_t kTargetPoints = 8000;
constexpr std::size_t kSourcePoints = 2000;
constexpr double kResolution = 2.0;  // m, NDT cell side: a cloud moved by 1.5 m still finds its cells
constexpr double kStepSize = 0.5;    // m
constexpr int kIterations = 30;
// Faster than any vehicle a rig is calibrated on: a registration that slid away.
constexpr double kImplausibleSpeed = 60.0;  // m/s

// About `points` of the cloud, picked by a hash of their index: spread over the
// cloud whatever its order (every n-th point of a cloud in firing order would
// keep a few rings only, of a grid a few lines), the same on every run.
Cloud::Ptr Sample(const Cloud& cloud, std::size_t points)
{
  const std::uint32_t share = static_cast<std::uint32_t>(std::max<std::size_t>(1, cloud.size() / points));
  Cloud::Ptr sample(new Cloud);
  sample->reserve(cloud.size() / share + 1);
  for (std::size_t i = 0; i < cloud.size(); ++i)
  {
    const std::uint32_t hash = static_cast<std::uint32_t>(i) * 2654435761u;
    const Point& point = cloud[i];
    if ((hash >> 16) % share == 0 && std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z))
      sample->push_back(point);
  }
  return sample;
}

// Mean squared distance of the source's points, moved by `transform`, to their
// nearest target point, each capped: how well that transform lays one cloud on the other.
double MeanSquaredGap(const NearestPoints& target, const Cloud& source, const Eigen::Matrix4f& transform)
{
  constexpr float kCap = 0.25f;  // m², half a metre: farther is as bad as not seen
  Cloud moved;
  pcl::transformPointCloud(source, moved, transform);
  double sum = 0.0;
  float squared = 0.0f;
  for (const Point& point : moved)
    sum += target.NearestSquaredDistance(point, squared) ? std::min(squared, kCap) : kCap;
  return moved.empty() ? 0.0 : sum / static_cast<double>(moved.size());
}

// A coarse grid's optimum can sit centimetres off where two clouds of a still
// sensor coincide (its cells' edges fall on the scene's own regular lines):
// the motion found counts only when it lays the clouds clearly better than none.
// Only small motions need the check: no grid is that far off on a still scene.
bool BeatsStandingStill(const Cloud::Ptr& target, const Cloud& source, const Eigen::Matrix4f& motion)
{
  constexpr double kClearlyBetter = 0.9;
  constexpr float kSmallStep = 0.1f;                 // m
  constexpr double kSmallTurn = 1.0 * M_PI / 180.0;  // rad
  constexpr std::size_t kCheckedPoints = 500;
  if (motion.block<3, 1>(0, 3).norm() > kSmallStep || RotationBetween(motion, Eigen::Matrix4f::Identity()) > kSmallTurn)
    return true;
  const NearestPoints tree(*target);
  const Cloud::Ptr checked = Sample(source, kCheckedPoints);
  return MeanSquaredGap(tree, *checked, motion) <
         kClearlyBetter * MeanSquaredGap(tree, *checked, Eigen::Matrix4f::Identity());
}

RigMotion MotionOf(const Eigen::Matrix4f& T_previous_current, double interval)
{
  RigMotion motion;
  motion.interval = interval;
  motion.T_previous_current = T_previous_current;
  motion.speed = T_previous_current.block<3, 1>(0, 3).norm() / interval;
  motion.turn_rate = RotationBetween(T_previous_current, Eigen::Matrix4f::Identity()) / interval;
  return motion;
}

Config CoarseConfig(int threads)
{
  Config config;
  config.ndt_resolution = kResolution;
  config.ndt_step_size = kStepSize;
  config.ndt_iterations = kIterations;
  config.ndt_epsilon = 1e-4;
  config.ndt_threads = threads;
  return config;
}
}  // namespace

bool IsMoving(const RigMotion& motion)
{
  return motion.speed > kStillSpeed || motion.turn_rate > kStillTurnRate;
}

std::optional<RigMotion> EgoMotionTracker::Track(const Cloud::ConstPtr& parent)
{
  const std::uint64_t stamp_us = parent->header.stamp;
  // The same instant again (one cloud handed in over and over): nothing moved, nothing to thin.
  if (previous_ && stamp_us == previous_stamp_us_)
    return std::nullopt;
  if (previous_ && stamp_us < previous_stamp_us_)  // a recording that starts over: its motion may be another
    steady_ = last_measured_ = std::nullopt;
  std::optional<RigMotion> motion;
  const Cloud::Ptr source = previous_ && stamp_us > previous_stamp_us_ ? Sample(*parent, kSourcePoints) : nullptr;
  if (source && !source->empty() && !previous_->empty())
  {
    const Eigen::Matrix4f seed = steady_ ? steady_->T_previous_current : Eigen::Matrix4f::Identity();
    const Registration registration = RegisterPair(previous_, source, seed, CoarseConfig(threads_));
    const double interval = static_cast<double>(stamp_us - previous_stamp_us_) * 1e-6;
    RigMotion measured = MotionOf(registration.T_parent_child, interval);
    // Only a step that would count as moving has to lay the clouds better than none.
    if (IsMoving(measured) && !BeatsStandingStill(previous_, *source, registration.T_parent_child))
      measured = MotionOf(Eigen::Matrix4f::Identity(), interval);
    if (registration.converged && std::isfinite(measured.speed) && measured.speed < kImplausibleSpeed)
      motion = measured;
  }
  previous_ = Sample(*parent, kTargetPoints);
  previous_stamp_us_ = stamp_us;
  if (motion && (!steady_ || Agree(*motion, *steady_) || (last_measured_ && Agree(*motion, *last_measured_))))
    steady_ = motion;
  last_measured_ = motion;
  return motion;
}

bool Agree(const RigMotion& a, const RigMotion& b)
{
  const Eigen::Vector3f velocity_a = a.T_previous_current.block<3, 1>(0, 3) / static_cast<float>(a.interval);
  const Eigen::Vector3f velocity_b = b.T_previous_current.block<3, 1>(0, 3) / static_cast<float>(b.interval);
  const double speed_gap = (velocity_a - velocity_b).norm();
  const double turn_gap = std::abs(a.turn_rate - b.turn_rate);
  const double turn_change = kTurnRateChange * std::max(a.interval, b.interval);
  return speed_gap <= kAgreement * std::max(a.speed, b.speed) + kStillSpeed &&
         turn_gap <= kAgreement * std::max(a.turn_rate, b.turn_rate) + kStillTurnRate + turn_change;
}

Eigen::Matrix4f MotionOver(const RigMotion& motion, double seconds)
{
  // Rotation and translation scaled apart: over a tenth of a second of a 5 m
  // circle that is a fraction of a millimetre from the screw motion.
  const double share = motion.interval > 0.0 ? seconds / motion.interval : 0.0;
  const Eigen::Matrix4d whole = motion.T_previous_current.cast<double>();
  const Eigen::AngleAxisd turn(NearestRotation(motion.T_previous_current));
  Eigen::Matrix4d part = Eigen::Matrix4d::Identity();
  part.block<3, 3>(0, 0) = Eigen::AngleAxisd(turn.angle() * share, turn.axis()).toRotationMatrix();
  part.block<3, 1>(0, 3) = whole.block<3, 1>(0, 3) * share;
  return part.cast<float>();
}

void MoveToInstant(Cloud& cloud, const PointTimes& times, double lead, const RigMotion& motion,
                   const Eigen::Matrix4f& T_parent_sensor)
{
  const Eigen::Matrix4f T_sensor_parent = T_parent_sensor.inverse();
  const auto carried = [&](double seconds) {
    const Eigen::Matrix4f rig_motion = MotionOver(motion, seconds);
    const Eigen::Matrix4f in_sensor = T_sensor_parent * rig_motion * T_parent_sensor;
    return in_sensor;
  };
  const bool timed = times.size() == cloud.size();
  // A column's rays fire at once: consecutive points mostly share their time, and their move.
  float move_time = 0.0f;
  Eigen::Matrix4f move = carried(lead);
  for (std::size_t i = 0; i < cloud.size(); ++i)
  {
    if (timed && !std::isfinite(times[i]))
      continue;
    if (timed && times[i] != move_time)
    {
      move_time = times[i];
      move = carried(lead + move_time);
    }
    Point& point = cloud[i];
    point.getVector4fMap() = move * Eigen::Vector4f(point.x, point.y, point.z, 1.0f);
  }
}

void AddToSummary(MotionSummary& summary, const std::optional<RigMotion>& motion, std::uint64_t parent_stamp_us,
                  std::uint64_t child_stamp_us, bool offset_compensated, bool deskewed)
{
  summary.offset_compensated_pairs += offset_compensated ? 1 : 0;
  summary.deskewed_pairs += deskewed ? 1 : 0;
  const double offset = (static_cast<double>(child_stamp_us) - static_cast<double>(parent_stamp_us)) * 1e-6;
  summary.stamp_offset += (offset - summary.stamp_offset) / ++summary.offset_pairs;
  if (!motion)
    return;
  ++summary.pairs;
  summary.moving_pairs += IsMoving(*motion) ? 1 : 0;
  summary.speed += (motion->speed - summary.speed) / summary.pairs;
  summary.turn_rate += (motion->turn_rate - summary.turn_rate) / summary.pairs;
}

bool IsMoving(const MotionSummary& summary)
{
  return summary.pairs > 0 && 2 * summary.moving_pairs > summary.pairs;
}

MotionShift ShiftBetweenClouds(const MotionSummary& summary)
{
  // Compensation counts only when it covered every pair with a stamp: a share of the pairs uncompensated biases the
  // mean.
  const bool offset_done = summary.offset_pairs > 0 && summary.offset_compensated_pairs == summary.offset_pairs;
  const bool deskew_done = summary.offset_pairs > 0 && summary.deskewed_pairs == summary.offset_pairs;
  const double offset = std::abs(summary.stamp_offset + summary.measured_correction);
  const double exposure =
      (offset_done ? kCompensationError : 1.0) * offset + (deskew_done ? kCompensationError : 1.0) * kSweepSkew;
  return {summary.speed * exposure, summary.turn_rate * exposure};
}
}  // namespace ostrel
