#ifndef OSTREL_CORE_REGISTRATION_NEAREST_POINTS_H
#define OSTREL_CORE_REGISTRATION_NEAREST_POINTS_H

#include <memory>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

namespace flann
{
template <typename T>
struct L2_Simple;
template <typename Distance>
class KDTreeSingleIndex;
}  // namespace flann

namespace ostrel
{
// The nearest points of a cloud, found as pcl::KdTreeFLANN finds them: the
// same FLANN tree over the same finite points, searched the same way, so the
// same neighbours in the same order. What it leaves out is the OpenMP region
// FLANN opens for every query it is handed, which ends in a futex call: a
// measurement asks for hundreds of thousands of single points. Queries are
// const and may run on several threads at once.
class NearestPoints
{
public:
  explicit NearestPoints(const pcl::PointCloud<pcl::PointXYZI>& cloud);
  ~NearestPoints();
  NearestPoints(NearestPoints&&);
  NearestPoints& operator=(NearestPoints&&);

  bool empty() const { return cloud_indices_.empty(); }

  // The `k` nearest finite points to `point` (which must be finite), nearest
  // first, as indices into the cloud and squared distances; how many were
  // found (fewer when the cloud holds fewer).
  int Nearest(const pcl::PointXYZI& point, int k, std::vector<int>& indices, std::vector<float>& squared) const;
  // The squared distance to the nearest point; false for an empty cloud.
  bool NearestSquaredDistance(const pcl::PointXYZI& point, float& squared) const;

  // What a query that moves a little at a time (a point of a cloud being
  // registered) leaves for its next one: where it was asked, its nearest point
  // and how far the second-nearest lay from there.
  struct Track
  {
    static constexpr int kNothingKept = -1;
    static constexpr int kNearlyTied = -2;  // two points were nearly as near: always searched
    float query[3] = {0.0f, 0.0f, 0.0f};
    int slot = kNothingKept;  // of the nearest among the finite points, or one of the above
    double second = 0.0;
  };
  // The nearest point to `point`, as Nearest(point, 1, ...) gives it (index
  // into the cloud and squared distance, to the bit), false for an empty cloud.
  // While the query has moved less since `track` was kept than the gap to the
  // second-nearest leaves, no other point can have come nearer, and the answer
  // is read off without a search; otherwise the tree is searched and `track`
  // kept anew. A query that once had two points nearly as near is always searched.
  bool NearestTracked(const pcl::PointXYZI& point, Track& track, int& index, float& squared) const;

private:
  typedef flann::KDTreeSingleIndex<flann::L2_Simple<float>> Tree;
  // The tree's `k` nearest to `query`, nearest first, as slots among the finite points; how many.
  std::size_t Search(const float query[3], int k, std::size_t* slots, float* squared) const;
  std::vector<float> coordinates_;  // x, y, z of every finite point, in the cloud's order
  std::vector<int> cloud_indices_;  // of each in the cloud
  std::unique_ptr<Tree> tree_;
};
}  // namespace ostrel

#endif  // OSTREL_CORE_REGISTRATION_NEAREST_POINTS_H
