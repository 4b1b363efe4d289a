#ifndef OSTREL_SIM_SIM_CLOUDS_H
#define OSTREL_SIM_SIM_CLOUDS_H

#include <cstdint>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "lidar_model.h"
#include "mounting.h"
#include "scene.h"

namespace ostrel_sim
{
typedef pcl::PointCloud<pcl::PointXYZI> PointCloud;

// The same child sensor with the parent's 64 beams, for rigs of two equal LiDARs.
LidarModel DenseChildLidar();

// Both sensors of a rig cast once over the yard: every frame differs only by its range noise.
class SimulatedRig
{
public:
  SimulatedRig(const Mounting& parent_from_child, const LidarModel& child_model,
               const LidarModel& parent_model = kParentLidar);

  // Frame `frame` of the rig, noise drawn from (seed, frame) so that any frame can be made again.
  void MakeFrame(double noise_sigma, std::uint32_t seed, std::uint32_t frame, PointCloud& parent,
                 PointCloud& child) const;

private:
  Scan parent_scan_;
  Scan child_scan_;
};
}  // namespace ostrel_sim

#endif  // OSTREL_SIM_SIM_CLOUDS_H
