/*
 * Places a parent and a child LiDAR in a scene and turns their rays into a pair of PCL clouds. The
 * constructor works out both world poses and casts the sensors whose model repeats; MakeFrame
 * reuses those scans or casts anew for the frame, then adds noise. The rig keeps its own copy of
 * the scene for these later casts.
 */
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

namespace
{
std::optional<LidarModel> EitherEndNamed(const std::string& name)
{
  if (name == "narrow")
    return kNarrowLidar;
  if (name == "rosette")
    return kRosetteLidar;
  if (name == "nodding360")
    return kNodding360Lidar;
  return std::nullopt;
}
}  // namespace

std::optional<LidarModel> ParentLidarNamed(const std::string& name)
{
  return name == "64" ? kParentLidar : EitherEndNamed(name);
}

std::optional<LidarModel> ChildLidarNamed(const std::string& name)
{
  if (name == "16")
    return kChildLidar;
  if (name == "64")
    return DenseChildLidar();
  return EitherEndNamed(name);
}

SimulatedRig::SimulatedRig(const Scene& scene, const Mounting& T_parent_child, const LidarModel& child_model,
                           const LidarModel& parent_model)
  : scene_(scene)
{
  const Eigen::Isometry3d T_world_parent = ToIsometry(kT_world_parent);
  parent_ = {parent_model, T_world_parent, {}};
  // Chains child to parent to world. The scan stays empty here and is filled below only for a
  // repeating model.
  child_ = {child_model, T_world_parent * ToIsometry(T_parent_child), {}};
  for (Sensor* sensor : {&parent_, &child_})
    if (sensor->model.repeats())
      sensor->scan = CastScan(scene_, sensor->model, sensor->T_world_sensor);
}

Scan SimulatedRig::Sensor::ScanOf(const Scene& scene, std::uint32_t frame) const
{
  // A fresh cast is returned and not stored, so frames can be made in any order.
  return model.repeats() ? scan : CastScan(scene, model, T_world_sensor, frame);
}

void SimulatedRig::MakeFrame(double noise_sigma, std::uint32_t seed, std::uint32_t frame, PclCloud& parent,
                             PclCloud& child) const
{
  // Seed and frame are the same for both sensors; only the last argument, 0 or 1, tells their
  // noise apart.
  RangeNoise parent_noise(noise_sigma, seed, frame, 0);
  RangeNoise child_noise(noise_sigma, seed, frame, 1);
  parent = ReturnedPoints(parent_.ScanOf(scene_, frame), parent_noise);
  child = ReturnedPoints(child_.ScanOf(scene_, frame), child_noise);
}

PclPair SimulatePclPair(const Scene& scene, const LidarModel& parent_model, const LidarModel& child_model,
                        const Mounting& T_parent_child, double noise_sigma, std::uint32_t seed, std::uint32_t frame)
{
  PclPair pair;
  // The constructor takes the child's model before the parent's, the reverse of this function.
  // Both have the same type, so a swap would still compile.
  SimulatedRig(scene, T_parent_child, child_model, parent_model)
      .MakeFrame(noise_sigma, seed, frame, pair.parent, pair.child);
  return pair;
}
}  // namespace ostrel_sim
