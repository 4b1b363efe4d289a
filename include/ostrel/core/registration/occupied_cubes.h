#ifndef OSTREL_CORE_REGISTRATION_OCCUPIED_CUBES_H
#define OSTREL_CORE_REGISTRATION_OCCUPIED_CUBES_H

#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <Eigen/Core>

namespace ostrel
{
// Which cubes of one side hold a finite point of a cloud: to tell at once
// that no point lies within a reach of a query, which a nearest-point search
// far from every point takes longest to find out. Queries are const.
class OccupiedCubes
{
public:
  OccupiedCubes(const pcl::PointCloud<pcl::PointXYZI>& cloud, double side);

  // False only where no finite point of the cloud lies within `reach` (at
  // most the side) of `point`, even by the float distances a search compares.
  bool MayHoldWithin(const pcl::PointXYZI& point, double reach) const;

private:
  double side_;
  bool everywhere_ = false;  // a box of too many cubes is not filed: every query may hold
  Eigen::Vector3i first_cube_ = Eigen::Vector3i::Zero();
  Eigen::Vector3i cube_counts_ = Eigen::Vector3i::Zero();
  std::vector<bool> occupied_;
};
}  // namespace ostrel

#endif  // OSTREL_CORE_REGISTRATION_OCCUPIED_CUBES_H
