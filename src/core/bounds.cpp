/*
 * Keeps point clouds and transforms within limits that later registration and PCL's voxel grids
 * can handle. GridReady is the entry for gridding: it asks TooWideForGrid whether the cell count
 * fits a 32-bit index, then either goes through WithoutFarPoints or crops around a centre.
 * Functions taking a shared const cloud leave it unchanged; DropFarPoints edits its argument.
 */
#include "ostrel/core/bounds.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace ostrel
{
namespace
{
// A guess may place the child kMaxGuessDistance away and NDT may step from there.
constexpr double kMaxTransformTranslation = 2.0 * kMaxGuessDistance;
}  // namespace

std::size_t CountUsablePoints(const Cloud& cloud)
{
  return std::count_if(cloud.points.begin(), cloud.points.end(), IsUsablePoint);
}

Cloud::Ptr UsablePoints(const Cloud& cloud)
{
  Cloud::Ptr usable(new Cloud);
  usable->reserve(cloud.size());
  for (const Point& point : cloud)
    if (IsUsablePoint(point))
      usable->push_back(point);
  return usable;
}

// Points are altered in place, not erased, so size and indices stay the same. Clearing is_dense
// tells PCL that it must check points for non-finite coordinates.
std::size_t DropFarPoints(Cloud& cloud)
{
  std::size_t dropped = 0;
  for (Point& point : cloud.points)
    dropped += DropIfFar(point) ? 1 : 0;
  if (dropped > 0)
    cloud.is_dense = false;
  return dropped;
}

bool IsUsableTransform(const Eigen::Matrix4f& transform)
{
  // No entry of a rotation exceeds 1 in magnitude; the extra 0.01 allows for float rounding.
  // Orthogonality is not tested.
  return transform.allFinite() && transform.block<3, 3>(0, 0).cwiseAbs().maxCoeff() <= 1.01f &&
         transform.block<3, 1>(0, 3).cast<double>().norm() <= kMaxTransformTranslation;
}

Cloud::ConstPtr WithoutFarPoints(const Cloud::ConstPtr& cloud)
{
  // The lambda takes each point by value, so this test cannot alter the shared cloud; a copy is
  // made only when a point has to go.
  const bool far = std::any_of(cloud->begin(), cloud->end(), [](Point point) { return DropIfFar(point); });
  if (!far)
    return cloud;
  Cloud::Ptr kept(new Cloud(*cloud));
  DropFarPoints(*kept);
  return kept;
}

bool TooWideForGrid(const Cloud& cloud, double cell)
{
  Eigen::Vector3d low = Eigen::Vector3d::Constant(std::numeric_limits<double>::max());
  Eigen::Vector3d high = -low;
  bool any = false;
  for (const Point& point : cloud)
  {
    if (!IsUsablePoint(point))
      continue;
    const Eigen::Vector3d p = point.getVector3fMap().cast<double>();
    low = low.cwiseMin(p);
    high = high.cwiseMax(p);
    any = true;
  }
  if (!any)
    return false;
  // As PCL counts them, with a cell to spare on every axis for rounding.
  const Eigen::Vector3d cells = ((high - low) / cell).array().floor() + 2.0;
  // Multiplied as doubles, so the product itself cannot wrap. An extent of 100 x 100 x 10 with
  // cell 0.1 gives 1002 * 1002 * 102, about 102 million, which fits.
  return cells.prod() > static_cast<double>(std::numeric_limits<std::int32_t>::max());
}

Cloud::ConstPtr GridReady(const Cloud::ConstPtr& cloud, double cell, const Eigen::Vector3f& centre, bool& out_cropped)
{
  out_cropped = TooWideForGrid(*cloud, cell);
  if (!out_cropped)
    return WithoutFarPoints(cloud);
  // 0.45 of the cube root of 2^31 cells: room for PCL's rounding on every side.
  const double reach = 0.45 * std::cbrt(static_cast<double>(std::numeric_limits<std::int32_t>::max())) * cell;
  // With cell 0.1 the reach is about 58, so the cropped box spans at most some 1163 cells an axis,
  // about 1.57 billion in all, under the limit of 2^31.
  Cloud::Ptr near(new Cloud);
  near->header = cloud->header;
  for (const Point& point : *cloud)
    if (IsUsablePoint(point) && (point.getVector3fMap() - centre).cast<double>().cwiseAbs().maxCoeff() <= reach)
      near->push_back(point);
  return near;
}
}  // namespace ostrel
