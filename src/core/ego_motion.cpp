#include "ostrel/core/ego_motion.h"

#include <cmath>
#include <cstdio>

#include <Eigen/Geometry>

#include "ostrel/core/pose.h"

namespace ostrel
{
namespace
{
// Coarse on purpose: the motion is wanted to a few centimetres a cloud, not
// to the calibration's millimetres, and costs a fifth of a calibration's registration.
// Every kTargetStride-th point of a cloud keeps a handful in each of the target's
// cells; every kSourceStride-th of the next one is plenty to place it.
constexpr std::size_t kTargetStride = 8;
constexpr std::size_t kSourceStride = 32;
constexpr double kResolution = 2.0;     // m, NDT cell side: a cloud moved by 1.5 m still finds its cells
constexpr double kStepSize = 0.5;       // m
constexpr int kIterations = 30;
// Faster than any vehicle a rig is calibrated on: a registration that slid away.
constexpr double kImplausibleSpeed = 60.0;  // m/s

// Every `stride`-th finite point: evenly spread over a sweep, at no cost beyond the copy.
Cloud::Ptr EveryNth(const Cloud& cloud, std::size_t stride)
{
  Cloud::Ptr thinned(new Cloud);
  thinned->reserve(cloud.size() / stride + 1);
  for (std::size_t i = 0; i < cloud.size(); i += stride)
  {
    const Point& point = cloud[i];
    if (std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z))
      thinned->push_back(point);
  }
  return thinned;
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

std::string Figure(const char* format, double value)
{
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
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
  std::optional<RigMotion> motion;
  const Cloud::Ptr source = previous_ && stamp_us > previous_stamp_us_ ? EveryNth(*parent, kSourceStride) : nullptr;
  if (source && !source->empty() && !previous_->empty())
  {
    const Eigen::Matrix4f seed = last_ ? last_->T_previous_current : Eigen::Matrix4f::Identity();
    const Registration registration = RegisterPair(previous_, source, seed, CoarseConfig(threads_));
    RigMotion measured;
    measured.interval = static_cast<double>(stamp_us - previous_stamp_us_) * 1e-6;
    measured.T_previous_current = registration.transform;
    measured.speed = registration.transform.block<3, 1>(0, 3).norm() / measured.interval;
    measured.turn_rate = RotationBetween(registration.transform, Eigen::Matrix4f::Identity()) / measured.interval;
    if (registration.converged && std::isfinite(measured.speed) && measured.speed < kImplausibleSpeed)
      motion = measured;
  }
  previous_ = EveryNth(*parent, kTargetStride);
  previous_stamp_us_ = stamp_us;
  last_ = motion;
  return motion;
}

void AddToSummary(MotionSummary& summary, const std::optional<RigMotion>& motion, std::uint64_t parent_stamp_us,
                  std::uint64_t child_stamp_us)
{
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
  const double exposure = std::abs(summary.stamp_offset) + kSweepSkew;
  return {summary.speed * exposure, summary.turn_rate * exposure};
}

std::string DescribeMotion(const RigMotion& motion, double stamp_offset)
{
  return "The rig is moving: " + Figure("%.1f", motion.speed) + " m/s, turning " +
         Figure("%.1f", motion.turn_rate * 180.0 / M_PI) + " deg/s (the child's stamps " +
         Figure("%.1f", std::abs(stamp_offset) * 1000.0) + " ms " + (stamp_offset < 0.0 ? "before" : "after") +
         " the parent's)";
}
}  // namespace ostrel
