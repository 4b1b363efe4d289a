/*
 * Turns the rays of a scan that returned into PCL points and into their times, skipping the same
 * rays in both so that equal indices mean the same ray.
 */
#include "point_cloud.h"

#include <algorithm>

namespace ostrel_sim
{
pcl::PointCloud<pcl::PointXYZI> ReturnedPoints(const Scan& scan, RangeNoise& noise)
{
  pcl::PointCloud<pcl::PointXYZI> cloud;
  for (const RayReturn& ray : scan.returns)
  {
    if (!ray.HasReturn())
      continue;
    // Noise larger than a short range would put the point behind the sensor; the clamp leaves it
    // at the origin.
    const Eigen::Vector3f point = ray.direction * std::max(0.0f, ray.range + noise.Next());
    pcl::PointXYZI out;
    out.x = point.x();
    out.y = point.y();
    out.z = point.z();
    out.intensity = ray.intensity;
    cloud.push_back(out);
  }
  return cloud;
}

std::vector<float> ReturnedTimes(const Scan& scan)
{
  std::vector<float> times;
  for (const RayReturn& ray : scan.returns)
  {
    if (ray.HasReturn())
      times.push_back(ray.time);
  }
  return times;
}
}  // namespace ostrel_sim
