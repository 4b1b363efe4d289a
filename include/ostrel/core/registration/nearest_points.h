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

private:
  typedef flann::KDTreeSingleIndex<flann::L2_Simple<float>> Tree;
  std::vector<float> coordinates_;  // x, y, z of every finite point, in the cloud's order
  std::vector<int> cloud_indices_;  // of each in the cloud
  std::unique_ptr<Tree> tree_;
};
}  // namespace ostrel

#endif  // OSTREL_CORE_REGISTRATION_NEAREST_POINTS_H
