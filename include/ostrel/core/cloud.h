#ifndef OSTREL_CORE_CLOUD_H
#define OSTREL_CORE_CLOUD_H

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

namespace ostrel
{
// The points every concern works on: x, y, z and intensity.
typedef pcl::PointXYZI Point;
typedef pcl::PointCloud<Point> Cloud;
}  // namespace ostrel

#endif  // OSTREL_CORE_CLOUD_H
