#include "pcl_pair.h"

namespace ostrel_sim
{
LidarModel DenseChildLidar()
{
  LidarModel model = kChildLidar;
  model.beams = 64;
  model.lowest_elevation_deg = -25.0;
  model.highest_elevation_deg = 15.0;
  return model;
}

SimulatedRig::SimulatedRig(const Scene& scene, const Mounting& parent_from_child, const LidarModel& child_model,
                           const LidarModel& parent_model)
{
  const Eigen::Isometry3d world_from_parent = ToIsometry(kWorldFromParent);
  const Eigen::Isometry3d world_from_child = world_from_parent * ToIsometry(parent_from_child);
  parent_scan_ = CastScan(scene, parent_model, world_from_parent);
  child_scan_ = CastScan(scene, child_model, world_from_child);
}

void SimulatedRig::MakeFrame(double noise_sigma, std::uint32_t seed, std::uint32_t frame, PclCloud& parent,
                             PclCloud& child) const
{
  RangeNoise parent_noise(noise_sigma, seed, frame, 0);
  RangeNoise child_noise(noise_sigma, seed, frame, 1);
  parent = ReturnedPoints(parent_scan_, parent_noise);
  child = ReturnedPoints(child_scan_, child_noise);
}

PclPair SimulatePclPair(const Scene& scene, const LidarModel& parent_model, const LidarModel& child_model,
                        const Mounting& parent_from_child, double noise_sigma, std::uint32_t seed)
{
  PclPair pair;
  SimulatedRig(scene, parent_from_child, child_model, parent_model).MakeFrame(noise_sigma, seed, 0, pair.parent,
                                                                              pair.child);
  return pair;
}
}  // namespace ostrel_sim
