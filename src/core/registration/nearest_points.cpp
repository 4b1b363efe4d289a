#include "ostrel/core/registration/nearest_points.h"

#include <algorithm>
#include <cmath>

#include <flann/flann.hpp>

namespace ostrel
{
namespace
{
// What pcl::KdTreeFLANN builds and searches with: at most 15 points a leaf,
// exact searches (no epsilon, every leaf that may hold a nearer point).
constexpr int kLeafSize = 15;
const flann::SearchParams kExact(-1, 0.0f);
}  // namespace

NearestPoints::NearestPoints(const pcl::PointCloud<pcl::PointXYZI>& cloud)
{
  coordinates_.reserve(3 * cloud.size());
  cloud_indices_.reserve(cloud.size());
  for (std::size_t i = 0; i < cloud.size(); ++i)
  {
    const pcl::PointXYZI& point = cloud[i];
    if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z))
      continue;
    coordinates_.insert(coordinates_.end(), {point.x, point.y, point.z});
    cloud_indices_.push_back(static_cast<int>(i));
  }
  if (cloud_indices_.empty())
    return;
  tree_.reset(new Tree(flann::Matrix<float>(coordinates_.data(), cloud_indices_.size(), 3),
                       flann::KDTreeSingleIndexParams(kLeafSize)));
  tree_->buildIndex();
}

NearestPoints::~NearestPoints() = default;

// The tree reads the coordinates' buffer (or its own reordered copy of it): a moved vector keeps its buffer.
NearestPoints::NearestPoints(NearestPoints&&) = default;

NearestPoints& NearestPoints::operator=(NearestPoints&&) = default;

int NearestPoints::Nearest(const pcl::PointXYZI& point, int k, std::vector<int>& indices,
                           std::vector<float>& squared) const
{
  k = std::min<int>(k, static_cast<int>(cloud_indices_.size()));
  indices.resize(k);
  squared.resize(k);
  if (k <= 0)
    return 0;
  // FLANN's own knnSearch for so few neighbours: a simple result set, kept sorted.
  flann::KNNSimpleResultSet<float> found(k);
  const float query[3] = {point.x, point.y, point.z};
  tree_->findNeighbors(found, query, kExact);
  const int count = static_cast<int>(std::min<std::size_t>(found.size(), k));
  std::vector<std::size_t> tree_indices(count);
  found.copy(tree_indices.data(), squared.data(), count, true);
  for (int i = 0; i < count; ++i)
    indices[i] = cloud_indices_[tree_indices[i]];
  return count;
}

bool NearestPoints::NearestSquaredDistance(const pcl::PointXYZI& point, float& squared) const
{
  if (empty())
    return false;
  flann::KNNSimpleResultSet<float> found(1);
  const float query[3] = {point.x, point.y, point.z};
  tree_->findNeighbors(found, query, kExact);
  std::size_t index = 0;
  found.copy(&index, &squared, 1, true);
  return found.size() == 1;
}
}  // namespace ostrel
