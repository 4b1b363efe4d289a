#ifndef OSTREL_SIMULATOR_PCL_PAIR_H
#define OSTREL_SIMULATOR_PCL_PAIR_H

#include <cstdint>
#include <optional>
#include <string>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "cloud_message.h"
#include "lidar_model.h"
#include "mounting.h"
#include "point_cloud.h"
#include "scene.h"

namespace ostrel_sim
{
typedef pcl::PointCloud<pcl::PointXYZI> PclCloud;

// The same child sensor with the parent's 64 beams, for rigs of two equal LiDARs.
LidarModel DenseChildLidar();

// The sensors the tools' --parent-lidar and --child-lidar name: the spinning
// ones by their beams (64 for the parent; 16 or 64 for the child), "narrow",
// and the non-repetitive "rosette" and "nodding360" at either end. None for another name.
std::optional<LidarModel> ParentLidarNamed(const std::string& name);
std::optional<LidarModel> ChildLidarNamed(const std::string& name);
// What --help says they may be.
constexpr char kParentLidarNames[] = "64|narrow|rosette|nodding360";
constexpr char kChildLidarNames[] = "16|64|narrow|rosette|nodding360";

// Both sensors of a rig standing still in `scene`. A spinning sensor is cast
// once, its frames differing only by their range noise; a non-repetitive one
// is cast anew each frame, where its pattern then lies.
class SimulatedRig
{
public:
  SimulatedRig(const Scene& scene, const Mounting& T_parent_child, const LidarModel& child_model,
               const LidarModel& parent_model = kParentLidar);

  // Frame `frame` of the rig, its noise drawn from (seed, frame), each cloud in its own sensor's frame.
  void MakeFrame(double noise_sigma, std::uint32_t seed, std::uint32_t frame, PclCloud& parent, PclCloud& child) const;

private:
  // One sensor of the rig where it stands.
  struct Sensor
  {
    LidarModel model;
    Eigen::Isometry3d T_world_sensor;
    Scan scan;  // of a spinning model, cast once

    Scan ScanOf(const Scene& scene, std::uint32_t frame) const;
  };
  Scene scene_;
  Sensor parent_;
  Sensor child_;
};

struct PclPair
{
  PclCloud parent;
  PclCloud child;
};

// Frame `frame` of `scene`: the parent at kT_world_parent, the child mounted
// on it at `T_parent_child`, each cloud in its own sensor's frame.
PclPair SimulatePclPair(const Scene& scene, const LidarModel& parent_model, const LidarModel& child_model,
                        const Mounting& T_parent_child, double noise_sigma, std::uint32_t seed,
                        std::uint32_t frame = 0);
}  // namespace ostrel_sim

#endif  // OSTREL_SIMULATOR_PCL_PAIR_H
