#include "ostrel/core/registration/occupied_cubes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ostrel/core/registration/cubes.h"

namespace ostrel
{
namespace
{
// Boxes of more cubes (16 MiB of bits) are not filed.
constexpr double kMaxCubes = double(1 << 27);
// The reach is widened by this much: no float rounding of a distance near it
// can put a point inside that the cubes left out.
constexpr double kReachMargin = 1e-4;
}  // namespace

OccupiedCubes::OccupiedCubes(const pcl::PointCloud<pcl::PointXYZI>& cloud, double side) : side_(side)
{
  std::vector<Eigen::Vector3i> cubes;
  cubes.reserve(cloud.size());
  CubeBox box;
  for (const pcl::PointXYZI& point : cloud)
  {
    if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z))
      continue;
    Eigen::Vector3i cube;
    if (!CubeOf(point, side_, cube))
    {
      everywhere_ = true;
      return;
    }
    cubes.push_back(cube);
    box.Add(cube);
  }
  if (cubes.empty())
    return;
  const Eigen::Array3d counts = box.Counts();
  if (counts.prod() > kMaxCubes)
  {
    everywhere_ = true;
    return;
  }
  first_cube_ = box.lowest;
  cube_counts_ = counts.cast<int>().matrix();
  occupied_.assign(static_cast<std::size_t>(counts.prod()), false);
  for (const Eigen::Vector3i& cube : cubes)
    occupied_[LinearCubeIndex(cube - first_cube_, cube_counts_)] = true;
}

bool OccupiedCubes::MayHoldWithin(const pcl::PointXYZI& point, double reach) const
{
  if (everywhere_)
    return true;
  if (occupied_.empty())
    return false;
  // Every cube the box around the reach's ball touches, clipped to the filed box.
  const double widened = reach * (1.0 + kReachMargin) + kReachMargin;
  const double coordinates[3] = {point.x, point.y, point.z};
  Eigen::Vector3i first;
  Eigen::Vector3i last;
  for (int axis = 0; axis < 3; ++axis)
  {
    int low = 0;
    int high = 0;
    if (!CubeIndex(coordinates[axis] - widened, side_, low) || !CubeIndex(coordinates[axis] + widened, side_, high))
      return true;  // a query beyond int cubes is left to the search
    const std::int64_t from = std::max<std::int64_t>(std::int64_t(low) - first_cube_[axis], 0);
    const std::int64_t to = std::min<std::int64_t>(std::int64_t(high) - first_cube_[axis], cube_counts_[axis] - 1);
    if (from > to)
      return false;
    first[axis] = static_cast<int>(from);
    last[axis] = static_cast<int>(to);
  }
  for (int z = first.z(); z <= last.z(); ++z)
    for (int y = first.y(); y <= last.y(); ++y)
    {
      const std::size_t row = LinearCubeIndex(Eigen::Vector3i(0, y, z), cube_counts_);
      for (int x = first.x(); x <= last.x(); ++x)
        if (occupied_[row + x])
          return true;
    }
  return false;
}
}  // namespace ostrel
