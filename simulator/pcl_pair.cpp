#include "pcl_pair.h"

#include <algorithm>

namespace ostrel_sim
{
PclCloud ReturnedPoints(const Scan& scan, RangeNoise& noise)
{
  PclCloud cloud;
  for (const RayReturn& ray : scan.returns)
  {
    if (!ray.HasReturn())
      continue;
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

PclPair SimulatePclPair(const Scene& scene, const LidarModel& parent_model, const LidarModel& child_model,
                        const Mounting& parent_from_child, double noise_sigma, std::uint32_t seed)
{
  const Eigen::Isometry3d world_from_parent = ToIsometry(kWorldFromParent);
  const Eigen::Isometry3d world_from_child = world_from_parent * ToIsometry(parent_from_child);
  RangeNoise parent_noise(noise_sigma, seed, 0, 0);
  RangeNoise child_noise(noise_sigma, seed, 0, 1);
  PclPair pair;
  pair.parent = ReturnedPoints(CastScan(scene, parent_model, world_from_parent), parent_noise);
  pair.child = ReturnedPoints(CastScan(scene, child_model, world_from_child), child_noise);
  return pair;
}
}  // namespace ostrel_sim
