#include "ostrel/core/registration/centroid_cubes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/StdVector>

namespace ostrel
{
namespace
{
// A bounding box of more cubes (32 MiB of offsets) is left to the grid's own
// k-d tree search rather than filed densely.
constexpr std::size_t kMaxCubes = std::size_t(1) << 23;

// The k-d tree's squared distance: float, query minus point, summed x, y, z.
// The grid keeps, for each centroid, the key of its leaf out of reach of its
// users; this is the table its own radius search reads.
struct GridAccess : pcl::VoxelGridCovariance<pcl::PointXYZI>
{
  static const std::vector<int>& CentroidLeafKeys(const pcl::VoxelGridCovariance<pcl::PointXYZI>& grid)
  {
    return grid.*(&GridAccess::voxel_centroids_leaf_indices_);
  }
};

inline float SquaredDistance(const pcl::PointXYZI& query, const CentroidCubes::Centroid& centroid)
{
  float sum = 0.0f;
  float diff = query.x - centroid.x;
  sum += diff * diff;
  diff = query.y - centroid.y;
  sum += diff * diff;
  diff = query.z - centroid.z;
  sum += diff * diff;
  return sum;
}
}  // namespace

bool CentroidCubes::Build(pcl::VoxelGridCovariance<pcl::PointXYZI>& grid, double radius)
{
  Clear();
  const std::vector<int>& keys = GridAccess::CentroidLeafKeys(grid);
  const auto& leaves = grid.getLeaves();
  std::vector<const Leaf*> centroid_leaves;
  centroid_leaves.reserve(keys.size());
  for (const int key : keys)
  {
    const auto leaf = leaves.find(key);
    if (leaf == leaves.end())
      return false;
    centroid_leaves.push_back(&leaf->second);
  }
  return File(*grid.getCentroids(), centroid_leaves, radius);
}

void CentroidCubes::Clear()
{
  cube_start_.clear();
  entries_.clear();
}

bool CentroidCubes::CubeOf(const pcl::PointXYZI& point, Eigen::Vector3i& cube) const
{
  const double coordinates[3] = {point.x, point.y, point.z};
  for (int axis = 0; axis < 3; ++axis)
  {
    const double index = std::floor(coordinates[axis] / side_);
    // NaN and anything beyond int fail here.
    if (!(index >= -2147483647.0 && index <= 2147483647.0))
      return false;
    cube[axis] = static_cast<int>(index);
  }
  return true;
}

std::size_t CentroidCubes::LinearIndex(int x, int y, int z) const
{
  return (static_cast<std::size_t>(z) * cube_counts_.y() + y) * cube_counts_.x() + x;
}

bool CentroidCubes::Build(const pcl::PointCloud<pcl::PointXYZI>& centroids, const std::vector<const Leaf*>& leaves,
                          float resolution)
{
  return File(centroids, leaves, resolution);
}

bool CentroidCubes::File(const pcl::PointCloud<pcl::PointXYZI>& centroids, const std::vector<const Leaf*>& leaves,
                         double radius)
{
  Clear();
  // A centroid closer than the radius differs from the point by less than one
  // cube side on each axis, so its cube is one of the 27 around the point's.
  side_ = radius;
  // As the k-d tree squares the radius of its search.
  squared_radius_ = static_cast<float>(radius * radius);
  if (centroids.empty() || centroids.size() != leaves.size() || !(side_ > 0.0))
    return false;

  std::vector<Eigen::Vector3i, Eigen::aligned_allocator<Eigen::Vector3i>> cubes(centroids.size());
  Eigen::Vector3i lowest = Eigen::Vector3i::Constant(std::numeric_limits<int>::max());
  Eigen::Vector3i highest = Eigen::Vector3i::Constant(std::numeric_limits<int>::min());
  for (std::size_t i = 0; i < centroids.size(); ++i)
  {
    if (!CubeOf(centroids[i], cubes[i]))
      return false;
    lowest = lowest.cwiseMin(cubes[i]);
    highest = highest.cwiseMax(cubes[i]);
  }
  const Eigen::Array3d counts = (highest - lowest).cast<double>().array() + 1.0;
  if (counts.prod() > static_cast<double>(kMaxCubes))
    return false;
  first_cube_ = lowest;
  cube_counts_ = counts.cast<int>().matrix();

  // Counting sort of the centroids by cube.
  const std::size_t total = static_cast<std::size_t>(counts.prod());
  cube_start_.assign(total + 1, 0);
  std::vector<std::size_t> linear(centroids.size());
  for (std::size_t i = 0; i < centroids.size(); ++i)
  {
    const Eigen::Vector3i cube = cubes[i] - first_cube_;
    linear[i] = LinearIndex(cube.x(), cube.y(), cube.z());
    ++cube_start_[linear[i] + 1];
  }
  for (std::size_t c = 0; c < total; ++c)
    cube_start_[c + 1] += cube_start_[c];
  entries_.resize(centroids.size());
  std::vector<std::uint32_t> filled(cube_start_.begin(), cube_start_.end() - 1);
  for (std::size_t i = 0; i < centroids.size(); ++i)
  {
    const pcl::PointXYZI& point = centroids[i];
    entries_[filled[linear[i]]++] = {point.x, point.y, point.z, static_cast<int>(i), leaves[i]};
  }
  return true;
}

void CentroidCubes::FindNear(const pcl::PointXYZI& point, std::vector<Candidate>& found) const
{
  found.clear();
  Eigen::Vector3i cube;
  if (empty() || !CubeOf(point, cube))
    return;
  cube -= first_cube_;
  const Eigen::Vector3i first = (cube.array() - 1).max(0).matrix();
  const Eigen::Vector3i last = (cube.array() + 1).min(cube_counts_.array() - 1).matrix();
  if ((first.array() > last.array()).any())
    return;
  const std::uint32_t* const starts = cube_start_.data();
  const Centroid* const entries = entries_.data();
  const std::size_t columns = static_cast<std::size_t>(cube_counts_.x());
  const std::size_t rows = static_cast<std::size_t>(cube_counts_.y());
  for (int z = first.z(); z <= last.z(); ++z)
    for (int y = first.y(); y <= last.y(); ++y)
    {
      // The three cubes along x lie next to each other in entries_.
      const std::size_t row = (static_cast<std::size_t>(z) * rows + y) * columns;
      const std::uint32_t end = starts[row + last.x() + 1];
      for (std::uint32_t e = starts[row + first.x()]; e < end; ++e)
      {
        const float squared_distance = SquaredDistance(point, entries[e]);
        if (squared_distance < squared_radius_)
          found.push_back({squared_distance, &entries[e]});
      }
    }
  // By distance, then by index: a total order, so any sort gives the k-d tree's; a handful is
  // sorted fastest in place.
  const auto before = [](const Candidate& a, const Candidate& b) {
    return a.squared_distance < b.squared_distance ||
           (a.squared_distance == b.squared_distance && a.centroid->order < b.centroid->order);
  };
  for (std::size_t i = 1; i < found.size(); ++i)
  {
    const Candidate taken = found[i];
    std::size_t j = i;
    for (; j > 0 && before(taken, found[j - 1]); --j)
      found[j] = found[j - 1];
    found[j] = taken;
  }
}
}  // namespace ostrel
