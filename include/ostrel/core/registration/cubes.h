#ifndef OSTREL_CORE_REGISTRATION_CUBES_H
#define OSTREL_CORE_REGISTRATION_CUBES_H

#include <cmath>
#include <cstddef>
#include <limits>

#include <Eigen/Core>

namespace ostrel
{
// Which cube of `side` along one axis `coordinate` falls in; false for NaN
// and beyond int. Inline: the cell searches ask it for every query.
inline bool CubeIndex(double coordinate, double side, int& index)
{
  const double floored = std::floor(coordinate / side);
  if (!(floored >= -2147483647.0 && floored <= 2147483647.0))
    return false;
  index = static_cast<int>(floored);
  return true;
}

// The same on the three axes of a point (anything with x, y and z).
template <typename Point>
bool CubeOf(const Point& point, double side, Eigen::Vector3i& cube)
{
  return CubeIndex(point.x, side, cube.x()) && CubeIndex(point.y, side, cube.y()) && CubeIndex(point.z, side, cube.z());
}

// The box the cubes added to it span, and how its cubes are laid out in one
// array: x fastest, then y, then z.
struct CubeBox
{
  Eigen::Vector3i lowest = Eigen::Vector3i::Constant(std::numeric_limits<int>::max());
  Eigen::Vector3i highest = Eigen::Vector3i::Constant(std::numeric_limits<int>::min());

  void Add(const Eigen::Vector3i& cube)
  {
    lowest = lowest.cwiseMin(cube);
    highest = highest.cwiseMax(cube);
  }
  // Cubes along each axis, in double so that their product cannot overflow.
  Eigen::Array3d Counts() const { return (highest - lowest).cast<double>().array() + 1.0; }
};

// Where cube `at` (counted from the box's first) lies in an array over a box of `counts`.
inline std::size_t LinearCubeIndex(const Eigen::Vector3i& at, const Eigen::Vector3i& counts)
{
  return (static_cast<std::size_t>(at.z()) * counts.y() + at.y()) * counts.x() + at.x();
}
}  // namespace ostrel

#endif  // OSTREL_CORE_REGISTRATION_CUBES_H
