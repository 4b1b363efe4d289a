#ifndef OSTREL_SIM_PCL_PAIR_H
#define OSTREL_SIM_PCL_PAIR_H

#include <cstdint>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "cloud_message.h"
#include "point_cloud.h"
#include "lidar_model.h"
#include "mounting.h"
#include "scene.h"

namespace ostrel_sim
{
typedef pcl::PointCloud<pcl::PointXYZI> PclCloud;

// The same child sensor with the parent's 64 beams, for rigs of two equal LiDARs.
LidarModel DenseChildLidar();

// Both sensors of a rig cast once over `scene`: frames differ only by their range noise.
class SimulatedRig
{
public:
  SimulatedRig(const Scene& scene, const Mounting& parent_from_child, const LidarModel& child_model,
               const LidarModel& parent_model = kParentLidar);

  // Frame `frame` of the rig, its noise drawn from (seed, frame), each cloud in its own sensor's frame.
  void MakeFrame(double noise_sigma, std::uint32_t seed, std::uint32_t frame, PclCloud& parent,
                 PclCloud& child) const;

private:
  Scan parent_scan_;
  Scan child_scan_;
};

struct PclPair
{
  PclCloud parent;
  PclCloud child;
};

// One frame of `scene`: the parent at kWorldFromParent, the child mounted on it
// at `parent_from_child`, each cloud in its own sensor's frame.
PclPair SimulatePclPair(const Scene& scene, const LidarModel& parent_model, const LidarModel& child_model,
                        const Mounting& parent_from_child, double noise_sigma, std::uint32_t seed);
}  // namespace ostrel_sim

#endif  // OSTREL_SIM_PCL_PAIR_H
