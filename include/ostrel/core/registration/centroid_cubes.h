#ifndef OSTREL_CORE_REGISTRATION_CENTROID_CUBES_H
#define OSTREL_CORE_REGISTRATION_CENTROID_CUBES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <pcl/filters/voxel_grid_covariance.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <Eigen/Core>

namespace ostrel
{
// The centroids of an NDT target grid filed by cubes of one resolution's side,
// so that those within one resolution of a point are found among the 27 cubes
// around it instead of by a k-d tree search.
class CentroidCubes
{
public:
  typedef pcl::VoxelGridCovariance<pcl::PointXYZI>::Leaf Leaf;

  struct Centroid
  {
    float x, y, z;
    int order;  // its index in the grid's centroid cloud: how the k-d tree breaks ties
    const Leaf* leaf;
  };

  struct Candidate
  {
    float squared_distance;
    const Centroid* centroid;
  };

  // False, leaving the index empty, when the centroids' bounding box holds too
  // many cubes to file densely.
  bool Build(const pcl::PointCloud<pcl::PointXYZI>& centroids, const std::vector<const Leaf*>& leaves,
             float resolution);
  // The same for every centroid of a (searchable) grid, for finding those
  // within `radius` as its radiusSearch(point, radius) finds them. False,
  // leaving the index empty, also where a centroid has no leaf, which that
  // search would skip.
  bool Build(pcl::VoxelGridCovariance<pcl::PointXYZI>& grid, double radius);
  void Clear();
  bool empty() const { return cube_start_.empty(); }

  // The centroids closer to `point` than the resolution, in the k-d tree's
  // order: by squared distance (computed as it computes it, in float), then by
  // index in the centroid cloud.
  void FindNear(const pcl::PointXYZI& point, std::vector<Candidate>& found) const;

private:
  bool File(const pcl::PointCloud<pcl::PointXYZI>& centroids, const std::vector<const Leaf*>& leaves, double radius);
  bool CubeOf(const pcl::PointXYZI& point, Eigen::Vector3i& cube) const;
  std::size_t LinearIndex(int x, int y, int z) const;

  double side_ = 1.0;
  float squared_radius_ = 1.0f;
  Eigen::Vector3i first_cube_ = Eigen::Vector3i::Zero();
  Eigen::Vector3i cube_counts_ = Eigen::Vector3i::Zero();
  std::vector<std::uint32_t> cube_start_;  // entries_ of cube c: [cube_start_[c], cube_start_[c + 1])
  std::vector<Centroid> entries_;
};
}  // namespace ostrel

#endif  // OSTREL_CORE_REGISTRATION_CENTROID_CUBES_H
