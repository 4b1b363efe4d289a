#include "ostrel/core/registration.h"

#include <cmath>

#include <pcl/common/transforms.h>
#include <pcl/filters/voxel_grid.h>

#include "ostrel/core/ndt_registration.h"

namespace ostrel
{
Cloud::Ptr FinitePoints(const Cloud& cloud)
{
  Cloud::Ptr finite(new Cloud);
  finite->reserve(cloud.size());
  for (const Point& point : cloud)
    if (std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z))
      finite->push_back(point);
  return finite;
}

void DownsampleCloud(const Cloud::ConstPtr& in_cloud, Cloud& out_cloud, double leaf_size)
{
  pcl::VoxelGrid<Point> voxelized;
  voxelized.setInputCloud(in_cloud);
  const float leaf = static_cast<float>(leaf_size);
  voxelized.setLeafSize(leaf, leaf, leaf);
  voxelized.filter(out_cloud);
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
  result.probability = ndt.getTransformationLikelihood();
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
