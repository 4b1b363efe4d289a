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

// FLANN's squared distance (L2_Simple), in float and in its order.
inline float TreeSquaredDistance(const float* query, const float* point)
{
  float result = 0.0f;
  float diff = query[0] - point[0];
  result += diff * diff;
  diff = query[1] - point[1];
  result += diff * diff;
  diff = query[2] - point[2];
  result += diff * diff;
  return result;
}

double Distance(const float* a, const float* b)
{
  return std::sqrt(std::pow(static_cast<double>(a[0]) - b[0], 2) + std::pow(static_cast<double>(a[1]) - b[1], 2) +
                   std::pow(static_cast<double>(a[2]) - b[2], 2));
}

// How much nearer than the second-nearest a kept nearest point must stay to be
// read off: far beyond what the float distances the tree compares, and its
// own rounding, could turn round.
double TrackMargin(double second)
{
  return 1e-6 + 1e-4 * second;
}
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

std::size_t NearestPoints::Search(const float query[3], int k, std::size_t* slots, float* squared) const
{
  // FLANN's own knnSearch for so few neighbours: a simple result set, kept sorted.
  flann::KNNSimpleResultSet<float> found(k);
  tree_->findNeighbors(found, query, kExact);
  const std::size_t count = std::min<std::size_t>(found.size(), k);
  found.copy(slots, squared, count, true);
  return count;
}

int NearestPoints::Nearest(const pcl::PointXYZI& point, int k, std::vector<int>& indices,
                           std::vector<float>& squared) const
{
  k = std::min<int>(k, static_cast<int>(cloud_indices_.size()));
  indices.resize(k);
  squared.resize(k);
  if (k <= 0)
    return 0;
  const float query[3] = {point.x, point.y, point.z};
  std::vector<std::size_t> slots(k);
  const int count = static_cast<int>(Search(query, k, slots.data(), squared.data()));
  for (int i = 0; i < count; ++i)
    indices[i] = cloud_indices_[slots[i]];
  return count;
}

bool NearestPoints::NearestSquaredDistance(const pcl::PointXYZI& point, float& squared) const
{
  if (empty())
    return false;
  const float query[3] = {point.x, point.y, point.z};
  std::size_t slot = 0;
  return Search(query, 1, &slot, &squared) == 1;
}
bool NearestPoints::NearestTracked(const pcl::PointXYZI& point, Track& track, int& index, float& squared) const
{
  if (empty())
    return false;
  const float query[3] = {point.x, point.y, point.z};
  if (track.slot >= 0)
  {
    // Any other point lies at least `second` less the move from the query.
    const float* nearest = &coordinates_[3 * static_cast<std::size_t>(track.slot)];
    const double moved = Distance(query, track.query);
    if (Distance(query, nearest) + moved + TrackMargin(track.second) < track.second)
    {
      index = cloud_indices_[track.slot];
      squared = TreeSquaredDistance(query, nearest);
      return true;
    }
  }
  if (track.slot != Track::kNearlyTied)
  {
    std::size_t slots[2] = {0, 0};
    float distances[2] = {0.0f, 0.0f};
    const std::size_t count = Search(query, 2, slots, distances);
    const double second = count == 2 ? Distance(query, &coordinates_[3 * slots[1]]) : HUGE_VAL;
    if (count < 2 || Distance(query, &coordinates_[3 * slots[0]]) + TrackMargin(second) < second)
    {
      index = cloud_indices_[slots[0]];
      squared = distances[0];
      std::copy(query, query + 3, track.query);
      track.slot = static_cast<int>(slots[0]);
      track.second = second;
      return true;
    }
    // Two points nearly as near (a point and its copy, often): which one the
    // single search gives depends on its path, so it decides, from now on.
    track.slot = Track::kNearlyTied;
  }
  std::size_t slot = 0;
  Search(query, 1, &slot, &squared);
  index = cloud_indices_[slot];
  return true;
}
}  // namespace ostrel
