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
// around it instead of by a k-d tree search. Where the grid is small enough,
// each cube of half that side also lists the centroids that may lie within
// reach of a point in it, so that a search reads one short list.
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
    int order;  // the centroid's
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
  // Whether the half cubes' lists were made, rather than only the rows of whole cubes.
  bool listed() const { return !list_start_.empty(); }

  // The centroids closer to `point` than the resolution, in the k-d tree's
  // order: by squared distance (computed as it computes it, in float), then by
  // index in the centroid cloud.
  void FindNear(const pcl::PointXYZI& point, std::vector<Candidate>& found) const;

private:
  bool File(const pcl::PointCloud<pcl::PointXYZI>& centroids, const std::vector<const Leaf*>& leaves, double radius);
  void ListNearHalfCubes();
  void FindInRows(const pcl::PointXYZI& point, std::vector<Candidate>& found) const;
  bool FindInList(const pcl::PointXYZI& point, std::vector<Candidate>& found) const;

  double side_ = 1.0;
  float squared_radius_ = 1.0f;
  Eigen::Vector3i first_cube_ = Eigen::Vector3i::Zero();
  Eigen::Vector3i cube_counts_ = Eigen::Vector3i::Zero();
  std::vector<std::uint32_t> cube_start_;  // entries_ of cube c: [cube_start_[c], cube_start_[c + 1])
  std::vector<Centroid> entries_;

  // Cubes of half the side over the centroids' box widened by kListMargin of
  // them, in blocks of 2 x 2 x 2: block_of_ numbers each block that lists
  // anything (kNoBlock else), and list_start_ and list_ hold the lists of its
  // half cubes in turn, as indices into entries_.
  static constexpr std::uint32_t kNoBlock = 0xffffffffu;
  std::size_t BlockIndex(const Eigen::Vector3i& half_cube) const;  // of a half cube from first_half_cube_
  std::size_t ListIndex(const Eigen::Vector3i& half_cube) const;
  double half_side_ = 0.5;
  Eigen::Vector3i first_half_cube_ = Eigen::Vector3i::Zero();
  Eigen::Vector3i block_counts_ = Eigen::Vector3i::Zero();
  std::vector<std::uint32_t> block_of_;
  std::vector<std::uint32_t> list_start_;
  std::vector<std::uint32_t> list_;
};
}  // namespace ostrel

#endif  // OSTREL_CORE_REGISTRATION_CENTROID_CUBES_H
