#ifndef OSTREL_CORE_BOUNDS_H
#define OSTREL_CORE_BOUNDS_H

#include <cmath>
#include <cstddef>
#include <limits>

#include <Eigen/Core>

#include "ostrel/core/cloud.h"

namespace ostrel
{
// Farthest a point may lie from its sensor, on any axis (m). Well beyond any
// LiDAR's reach, and small enough that everything done with a point stays in
// float range: moved by any guess the options allow (kMaxGuessDistance) and
// squared, it stays below 1e9 m²; its voxel index at the finest leaf
// (kMinCellSize) stays below 2^21, and a grid's cell count over the widest
// cloud below 2^63, where PCL computes it.
constexpr double kMaxCoordinate = 1.0e4;
// The options' bounds, chosen with kMaxCoordinate.
constexpr double kMaxGuessDistance = 1000.0;  // x, y, z (m)
constexpr double kMaxGuessAngle = 1000.0;     // roll, pitch, yaw (rad): degrees typed by mistake still get a warning
constexpr double kMinCellSize = 0.01;         // voxel_size, ndt_resolution (m)
constexpr double kMaxCellSize = 100.0;
constexpr double kMinEpsilon = 1e-12;  // ndt_epsilon (m²): below it NDT never stops before its iteration cap
constexpr double kMaxEpsilon = 1.0;
constexpr double kMinStepSize = 1e-6;  // ndt_step_size (m)
constexpr double kMaxStepSize = 100.0;
constexpr double kMaxTimeOffsetMs = 1000.0;  // time_offset_ms: sensors stamped a second apart are not one rig's pair

// A point every step of the calibration can work with: x, y and z finite and
// within kMaxCoordinate. Any other point counts as a missing return. Inline:
// every incoming point is checked as it is copied.
inline bool IsUsablePoint(const Point& point)
{
  const float reach = static_cast<float>(kMaxCoordinate);
  // False for NaN as well: a comparison with NaN fails.
  return std::fabs(point.x) <= reach && std::fabs(point.y) <= reach && std::fabs(point.z) <= reach;
}
std::size_t CountUsablePoints(const Cloud& cloud);
// The usable points of `cloud`, in order.
Cloud::Ptr UsablePoints(const Cloud& cloud);
// Makes x, y and z NaN of a point with a finite coordinate beyond kMaxCoordinate,
// whatever the others are; true when it did.
inline bool DropIfFar(Point& point)
{
  const float reach = static_cast<float>(kMaxCoordinate);
  const bool far = (std::isfinite(point.x) && std::fabs(point.x) > reach) ||
                   (std::isfinite(point.y) && std::fabs(point.y) > reach) ||
                   (std::isfinite(point.z) && std::fabs(point.z) > reach);
  if (far)
    point.x = point.y = point.z = std::numeric_limits<float>::quiet_NaN();
  return far;
}
// DropIfFar on every point, so that an organized cloud keeps its layout; returns how many there were.
std::size_t DropFarPoints(Cloud& cloud);
// `cloud` itself when no point has a finite coordinate beyond kMaxCoordinate, else a copy with them dropped.
Cloud::ConstPtr WithoutFarPoints(const Cloud::ConstPtr& cloud);

// A transform a usable point can be moved by and stay usable in float: finite,
// a rotation block of entries within 1.01 (a mean of rotations is not exactly
// one), a translation within kMaxGuessDistance plus a margin for NDT's steps.
bool IsUsableTransform(const Eigen::Matrix4f& transform);

// True when a grid of cubic cells of side `cell` over `cloud`'s bounding box
// (usable points only) has more cells than PCL's voxel grids can index (2^31).
bool TooWideForGrid(const Cloud& cloud, double cell);

// The usable points of `cloud` ready for a PCL grid of side `cell`: when they
// span more cells than it can index, only those within the widest cube it can
// (about 580 cells either side) of `centre`. `out_cropped` says whether any were left out.
Cloud::ConstPtr GridReady(const Cloud::ConstPtr& cloud, double cell, const Eigen::Vector3f& centre, bool& out_cropped);
}  // namespace ostrel

#endif  // OSTREL_CORE_BOUNDS_H
