#include "ostrel/core/registration/centroid_cubes.h"

#include <algorithm>
#include <cmath>

#include <Eigen/StdVector>

#include "ostrel/core/registration/cubes.h"

namespace ostrel
{
namespace
{
// A bounding box of more cubes (32 MiB of offsets) is left to the grid's own
// k-d tree search rather than filed densely.
constexpr std::size_t kMaxCubes = std::size_t(1) << 23;
// The half cubes' lists: the box is widened by this many half cubes on every
// side, beyond which no centroid is within reach. Lists that would take more
// memory than this leave the search to the rows of whole cubes: a search keeps
// a grid on every thread, and a wide scene's would be lists of mostly nothing.
constexpr int kListMargin = 3;
constexpr std::size_t kMaxListBytes = std::size_t(1) << 20;
// A centroid is listed for a half cube it is this much farther than the
// radius from, so that float rounding of the distance, and of which half cube
// a point falls in, never leaves one out.
constexpr double kListReach = 1.0 + 1e-4;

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

// How far a coordinate lies outside [first, first + side] (0 inside).
double OutsideBy(double coordinate, double first, double side)
{
  return std::max({0.0, first - coordinate, coordinate - (first + side)});
}

// By distance, then by index: a total order, so any sort gives the k-d tree's; a handful is
// sorted fastest in place.
void SortAsTheTree(std::vector<CentroidCubes::Candidate>& found)
{
  const auto before = [](const CentroidCubes::Candidate& a, const CentroidCubes::Candidate& b) {
    return a.squared_distance < b.squared_distance || (a.squared_distance == b.squared_distance && a.order < b.order);
  };
  for (std::size_t i = 1; i < found.size(); ++i)
  {
    const CentroidCubes::Candidate taken = found[i];
    std::size_t j = i;
    for (; j > 0 && before(taken, found[j - 1]); --j)
      found[j] = found[j - 1];
    found[j] = taken;
  }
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
  block_of_.clear();
  list_start_.clear();
  list_.clear();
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
  CubeBox box;
  for (std::size_t i = 0; i < centroids.size(); ++i)
  {
    if (!CubeOf(centroids[i], side_, cubes[i]))
      return false;
    box.Add(cubes[i]);
  }
  const Eigen::Array3d counts = box.Counts();
  if (counts.prod() > static_cast<double>(kMaxCubes))
    return false;
  first_cube_ = box.lowest;
  cube_counts_ = counts.cast<int>().matrix();

  // Counting sort of the centroids by cube.
  const std::size_t total = static_cast<std::size_t>(counts.prod());
  cube_start_.assign(total + 1, 0);
  std::vector<std::size_t> linear(centroids.size());
  for (std::size_t i = 0; i < centroids.size(); ++i)
  {
    linear[i] = LinearCubeIndex(cubes[i] - first_cube_, cube_counts_);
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
  ListNearHalfCubes();
  return true;
}

void CentroidCubes::ListNearHalfCubes()
{
  half_side_ = side_ / 2.0;
  std::vector<Eigen::Vector3i, Eigen::aligned_allocator<Eigen::Vector3i>> cubes(entries_.size());
  CubeBox box;
  for (std::size_t e = 0; e < entries_.size(); ++e)
  {
    if (!CubeOf(entries_[e], half_side_, cubes[e]))
      return;
    box.Add(cubes[e]);
  }
  if (entries_.empty())
    return;
  const Eigen::Vector3i& lowest = box.lowest;
  const Eigen::Vector3i& highest = box.highest;
  // Blocks of 2 x 2 x 2 half cubes over the box widened by the margin.
  Eigen::Vector3i first;
  Eigen::Vector3i counts;
  for (int axis = 0; axis < 3; ++axis)
  {
    const double from = std::floor((static_cast<double>(lowest[axis]) - kListMargin) / 2.0);
    const double to = std::floor((static_cast<double>(highest[axis]) + kListMargin) / 2.0);
    if (!(from >= -1073741823.0 && to - from + 1.0 <= static_cast<double>(kMaxCubes)))
      return;
    first[axis] = 2 * static_cast<int>(from);
    counts[axis] = static_cast<int>(to - from + 1.0);
  }
  if (counts.cast<double>().prod() * sizeof(std::uint32_t) > static_cast<double>(kMaxListBytes))
    return;
  first_half_cube_ = first;
  block_counts_ = counts;

  // Every half cube around each centroid that comes within reach of it.
  const double reach = side_ * kListReach;
  const auto for_each_near = [&](std::size_t e, const auto& take) {
    const Centroid& centroid = entries_[e];
    for (int dz = -kListMargin; dz <= kListMargin; ++dz)
      for (int dy = -kListMargin; dy <= kListMargin; ++dy)
        for (int dx = -kListMargin; dx <= kListMargin; ++dx)
        {
          const Eigen::Vector3i cube = cubes[e] + Eigen::Vector3i(dx, dy, dz);
          const double out_x = OutsideBy(centroid.x, cube.x() * half_side_, half_side_);
          const double out_y = OutsideBy(centroid.y, cube.y() * half_side_, half_side_);
          const double out_z = OutsideBy(centroid.z, cube.z() * half_side_, half_side_);
          if (out_x * out_x + out_y * out_y + out_z * out_z < reach * reach)
            take(cube - first_half_cube_);
        }
  };
  // Blocks that list anything are numbered in their order, then their half cubes' lists counted and filled.
  block_of_.assign(static_cast<std::size_t>(counts.cast<double>().prod()), kNoBlock);
  for (std::size_t e = 0; e < entries_.size(); ++e)
    for_each_near(e, [&](const Eigen::Vector3i& at) { block_of_[BlockIndex(at)] = 0; });
  std::uint32_t blocks = 0;
  for (std::uint32_t& block : block_of_)
    if (block != kNoBlock)
      block = blocks++;
  list_start_.assign(8 * static_cast<std::size_t>(blocks) + 1, 0);
  std::size_t listed = 0;
  for (std::size_t e = 0; e < entries_.size(); ++e)
    for_each_near(e, [&](const Eigen::Vector3i& at) {
      ++list_start_[ListIndex(at) + 1];
      ++listed;
    });
  if ((block_of_.size() + list_start_.size() + listed) * sizeof(std::uint32_t) > kMaxListBytes)
  {
    block_of_.clear();
    list_start_.clear();
    return;
  }
  for (std::size_t c = 0; c + 1 < list_start_.size(); ++c)
    list_start_[c + 1] += list_start_[c];
  list_.resize(listed);
  std::vector<std::uint32_t> filled(list_start_.begin(), list_start_.end() - 1);
  for (std::size_t e = 0; e < entries_.size(); ++e)
    for_each_near(e,
                  [&](const Eigen::Vector3i& at) { list_[filled[ListIndex(at)]++] = static_cast<std::uint32_t>(e); });
}

std::size_t CentroidCubes::BlockIndex(const Eigen::Vector3i& half_cube) const
{
  return LinearCubeIndex(Eigen::Vector3i(half_cube.x() >> 1, half_cube.y() >> 1, half_cube.z() >> 1), block_counts_);
}

std::size_t CentroidCubes::ListIndex(const Eigen::Vector3i& half_cube) const
{
  const int octant = (half_cube.x() & 1) | (half_cube.y() & 1) << 1 | (half_cube.z() & 1) << 2;
  return 8 * static_cast<std::size_t>(block_of_[BlockIndex(half_cube)]) + octant;
}

void CentroidCubes::FindNear(const pcl::PointXYZI& point, std::vector<Candidate>& found) const
{
  found.clear();
  if (empty())
    return;
  if (list_start_.empty())
    FindInRows(point, found);
  else if (!FindInList(point, found))
    return;
  SortAsTheTree(found);
}

bool CentroidCubes::FindInList(const pcl::PointXYZI& point, std::vector<Candidate>& found) const
{
  // Beyond the widened box, or in a block that lists nothing, every centroid is out of reach.
  Eigen::Vector3i cube;
  if (!CubeOf(point, half_side_, cube))
    return false;
  for (int axis = 0; axis < 3; ++axis)
  {
    const std::int64_t from_first = std::int64_t(cube[axis]) - first_half_cube_[axis];
    if (from_first < 0 || from_first >= 2 * std::int64_t(block_counts_[axis]))
      return false;
    cube[axis] = static_cast<int>(from_first);
  }
  if (block_of_[BlockIndex(cube)] == kNoBlock)
    return false;
  const std::size_t at = ListIndex(cube);
  const Centroid* const entries = entries_.data();
  const std::uint32_t* const listed = list_.data() + list_start_[at];
  const std::size_t count = list_start_[at + 1] - list_start_[at];
  // Which listed centroids are within reach is as good as random: each is
  // written, and kept or not, without a branch.
  found.resize(count);
  Candidate* const out = found.data();
  std::size_t kept = 0;
  for (std::size_t l = 0; l < count; ++l)
  {
    const Centroid& centroid = entries[listed[l]];
    const float squared_distance = SquaredDistance(point, centroid);
    out[kept] = {squared_distance, centroid.order, &centroid};
    kept += squared_distance < squared_radius_ ? 1 : 0;
  }
  found.resize(kept);
  return true;
}

void CentroidCubes::FindInRows(const pcl::PointXYZI& point, std::vector<Candidate>& found) const
{
  Eigen::Vector3i cube;
  if (!CubeOf(point, side_, cube))
    return;
  cube -= first_cube_;
  const Eigen::Vector3i first = (cube.array() - 1).max(0).matrix();
  const Eigen::Vector3i last = (cube.array() + 1).min(cube_counts_.array() - 1).matrix();
  if ((first.array() > last.array()).any())
    return;
  const std::uint32_t* const starts = cube_start_.data();
  const Centroid* const entries = entries_.data();
  // The three cubes along x of each row lie next to each other in entries_.
  std::uint32_t row_first[9];
  std::uint32_t row_end[9];
  int row_count = 0;
  std::size_t count = 0;
  for (int z = first.z(); z <= last.z(); ++z)
    for (int y = first.y(); y <= last.y(); ++y, ++row_count)
    {
      const std::size_t row = LinearCubeIndex(Eigen::Vector3i(0, y, z), cube_counts_);
      row_first[row_count] = starts[row + first.x()];
      row_end[row_count] = starts[row + last.x() + 1];
      count += row_end[row_count] - row_first[row_count];
    }
  // Which centroids are within reach is as good as random: each is written,
  // and kept or not, without a branch.
  found.resize(count);
  Candidate* const out = found.data();
  std::size_t kept = 0;
  for (int r = 0; r < row_count; ++r)
    for (std::uint32_t e = row_first[r]; e < row_end[r]; ++e)
    {
      const float squared_distance = SquaredDistance(point, entries[e]);
      out[kept] = {squared_distance, entries[e].order, &entries[e]};
      kept += squared_distance < squared_radius_ ? 1 : 0;
    }
  found.resize(kept);
}
}  // namespace ostrel
