#include "ostrel/core/registration.h"

#include <cmath>
#include <limits>

#include <pcl/common/common.h>
#include <pcl/common/transforms.h>
#include <pcl/filters/voxel_grid.h>
#include <pcl/pcl_config.h>

#include "ostrel/core/ndt_registration.h"

namespace ostrel
{
namespace
{
// PCL 1.12 renamed the transformation probability without changing it.
template <typename Ndt>
double TransformationProbability(const Ndt& ndt)
{
#if PCL_VERSION_COMPARE(>=, 1, 12, 0)
  return ndt.getTransformationLikelihood();
#else
  return ndt.getTransformationProbability();
#endif
}

void VoxelGridFilter(const Cloud::ConstPtr& in_cloud, Cloud& out_cloud, float leaf)
{
  pcl::VoxelGrid<Point> voxelized;
  voxelized.setInputCloud(in_cloud);
  voxelized.setLeafSize(leaf, leaf, leaf);
  voxelized.filter(out_cloud);
}

// The voxel a coordinate falls in, computed as PCL's voxel grid computes it
// (held in a double: a tiny leaf must not overflow an integer here).
double VoxelIndex(float coordinate, float inverse_leaf)
{
  return std::floor(static_cast<double>(coordinate * inverse_leaf));
}

// Whether PCL's voxel grid, which numbers the voxels of a cloud's box with
// 32-bit integers, can thin `cloud` in one piece; a cloud with no finite point
// has no box, and nothing to cut.
bool FitsOneGrid(const Cloud& cloud, float inverse_leaf, Eigen::Vector4f& min_p, Eigen::Vector4f& max_p)
{
  pcl::getMinMax3D(cloud, min_p, max_p);
  if (cloud.empty() || !(min_p.head<3>().array() <= max_p.head<3>().array()).all())
    return true;
  double voxels = 1.0;
  for (int axis = 0; axis < 3; ++axis)
    voxels *= std::trunc(static_cast<double>((max_p[axis] - min_p[axis]) * inverse_leaf)) + 1.0;
  return voxels <= std::numeric_limits<std::int32_t>::max();
}

// Cuts a cloud too large for one grid in two at a voxel boundary, across the
// highest axis it spans: false when it fits one grid or cannot be cut.
bool CutInTwo(const Cloud& cloud, float leaf, Cloud& lower, Cloud& upper)
{
  const float inverse_leaf = 1.0f / leaf;
  Eigen::Vector4f min_p, max_p;
  if (FitsOneGrid(cloud, inverse_leaf, min_p, max_p))
    return false;
  int axis = 2;
  while (axis >= 0 && !(VoxelIndex(max_p[axis], inverse_leaf) > VoxelIndex(min_p[axis], inverse_leaf)))
    --axis;
  if (axis < 0)
    return false;
  const double low = VoxelIndex(min_p[axis], inverse_leaf);
  const double split = low + std::floor((VoxelIndex(max_p[axis], inverse_leaf) - low + 1.0) / 2.0);
  for (const Point& point : cloud)
    if (std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z))
      (VoxelIndex(point.data[axis], inverse_leaf) < split ? lower : upper).push_back(point);
  return !lower.empty() && !upper.empty();  // empty only for coordinates too far out to tell apart
}

// Beyond one grid PCL hands the cloud back unthinned; a roof LiDAR's sweep
// 250 m wide, at 0.1 m, is such a cloud. It is cut in two until each part
// fits, lower z first, then y, then x: the voxels and their order stay those
// of one grid over the whole cloud.
void ThinInParts(const Cloud::ConstPtr& cloud, Cloud& thinned, float leaf)
{
  Cloud::Ptr lower(new Cloud), upper(new Cloud);
  if (CutInTwo(*cloud, leaf, *lower, *upper))
  {
    ThinInParts(lower, thinned, leaf);
    ThinInParts(upper, thinned, leaf);
    return;
  }
  Cloud part;
  VoxelGridFilter(cloud, part, leaf);
  thinned += part;
}
}  // namespace

void DownsampleCloud(const Cloud::ConstPtr& in_cloud, Cloud& out_cloud, double leaf_size)
{
  const float leaf = static_cast<float>(leaf_size);
  Eigen::Vector4f min_p, max_p;
  if (FitsOneGrid(*in_cloud, 1.0f / leaf, min_p, max_p))
  {
    VoxelGridFilter(in_cloud, out_cloud, leaf);
    return;
  }
  Cloud thinned;
  ThinInParts(in_cloud, thinned, leaf);
  thinned.header = in_cloud->header;
  out_cloud = std::move(thinned);
}

bool ChildSamplesMore(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, double leaf_size)
{
  // Sensors alike, or nearly, are registered as given.
  constexpr double kMuchMore = 1.5;
  Cloud parent_thinned;
  Cloud child_thinned;
  DownsampleCloud(parent, parent_thinned, leaf_size);
  DownsampleCloud(child, child_thinned, leaf_size);
  return static_cast<double>(child_thinned.size()) > kMuchMore * static_cast<double>(parent_thinned.size());
}

Registration RegisterPair(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child_filtered,
                          const Eigen::Matrix4f& guess, const Config& config)
{
  NdtRegistration ndt;
  ndt.SetThreadCount(config.ndt_threads);
  ndt.setTransformationEpsilon(config.ndt_epsilon);
  ndt.setStepSize(config.ndt_step_size);
  ndt.setResolution(static_cast<float>(config.ndt_resolution));
  ndt.setMaximumIterations(config.ndt_iterations);
  ndt.setInputSource(child_filtered);
  ndt.setInputTarget(parent);

  Cloud aligned;
  ndt.align(aligned, guess);
  Registration result;
  result.transform = ndt.getFinalTransformation();
  result.converged = ndt.hasConverged();
  result.fitness_score = ndt.getFitnessScore();
  result.probability = TransformationProbability(ndt);
  result.iterations = ndt.getFinalNumIteration();
  return result;
}

void MergeClouds(const Cloud& child, const Cloud& parent, const Eigen::Matrix4f& T_parent_child, Cloud& out_merged)
{
  // Room for the parent's points too, so that the merge appends in place.
  out_merged.reserve(child.size() + parent.size());
  pcl::transformPointCloud(child, out_merged, T_parent_child);
  out_merged += parent;
}
}  // namespace ostrel
