#ifndef OSTREL_SIM_PCL_PAIR_H
#define OSTREL_SIM_PCL_PAIR_H

#include <cstdint>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "cloud_message.h"
#include "lidar_model.h"
#include "mounting.h"
#include "scene.h"

namespace ostrel_sim
{
typedef pcl::PointCloud<pcl::PointXYZI> PclCloud;

// The rays of `scan` that returned, noise added to their ranges, as x y z intensity.
PclCloud ReturnedPoints(const Scan& scan, RangeNoise& noise);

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
