#ifndef OSTREL_SIMULATOR_POINT_CLOUD_H
#define OSTREL_SIMULATOR_POINT_CLOUD_H

#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "cloud_message.h"
#include "lidar_model.h"

namespace ostrel_sim
{
// The rays of `scan` that returned, with range noise, as PCL points in the sensor's frame.
pcl::PointCloud<pcl::PointXYZI> ReturnedPoints(const Scan& scan, RangeNoise& noise);

// When each of those points was measured (RayReturn::time), in the same order.
std::vector<float> ReturnedTimes(const Scan& scan);
}  // namespace ostrel_sim

#endif  // OSTREL_SIMULATOR_POINT_CLOUD_H
