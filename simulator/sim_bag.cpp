// Writes a recording of the simulated rig driving through the yard as a ROS 1 bag:
//   ostrel_sim_bag OUT.bag x y z roll pitch yaw [--speed M/S] [--path straight|curve|slalom]
//                  [--offset-ms MS] [--stamp-error-ms E] [--pairs N] [--seed S] [--noise M]
//                  [--child-beams 16|64] [--child-lidar 16|64|narrow|rosette|nodding360]
//                  [--parent-lidar 64|narrow|rosette|nodding360]
// Both LiDARs spin at 10 Hz while the rig moves, so every ray is cast from the
// pose its sensor has when it fires, and every point carries that instant as
// float32 `time` (seconds from its cloud's stamp). The parent's clouds are
// /lidar_parent/points (frame lidar_parent), the child's /lidar_child/points
// (frame lidar_child), its sweeps starting MS after the parent's. The child's
// stamps say E ms later than its sweeps really start (a driver that stamps
// late, or a clock off by E), and its points' times count from the stamp as
// written, the way such a driver writes them: the whole sweep is E late. The
// child is mounted at the given pose in the parent frame. A non-repetitive
// sensor (rosette, nodding360) lays every frame's rays elsewhere, standing or not.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include <rosbag/bag.h>

#include "arguments.h"
#include "cloud_message.h"
#include "drive_path.h"
#include "lidar_model.h"
#include "mounting.h"
#include "pcl_pair.h"
#include "scene.h"

namespace
{
using namespace ostrel_sim;

constexpr double kTurnSeconds = 0.1;  // 10 Hz, both sensors
constexpr double kFirstStamp = 1000.0;
constexpr std::uint32_t kParentSensor = 0;
constexpr std::uint32_t kChildSensor = 1;

struct Recording
{
  std::string path;
  Mounting T_parent_child;
  double speed = 0.0;
  PathShape shape = PathShape::kStraight;
  double offset_ms = 0.0;
  double stamp_error_ms = 0.0;
  int pairs = 101;
  std::uint32_t seed = 1;
  double noise = 0.01;
  LidarModel parent_model = kParentLidar;
  LidarModel child_model = kChildLidar;
};

int Usage()
{
  std::cerr << "usage: ostrel_sim_bag OUT.bag x y z roll pitch yaw [--speed M/S] [--path straight|curve|slalom] "
               "[--offset-ms MS] [--stamp-error-ms E] [--pairs N] [--seed S] [--noise M] [--child-beams 16|64] "
               "[--child-lidar "
            << kChildLidarNames << "] [--parent-lidar " << kParentLidarNames << "]\n";
  return 1;
}

bool ParseNumber(const char* text, double& value)
{
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(value);
}

// False on anything it cannot record: a negative speed or noise, an offset, a
// stamp error or the two together beyond half a turn (the two sensors' clouds
// would no longer pair), no pairs.
bool ParseRecording(int argc, char** argv, Recording& recording)
{
  if (argc < 8 || (argc - 8) % 2 != 0)
    return false;
  recording.path = argv[1];
  if (!ParseMounting(argv, 2, recording.T_parent_child).empty())
    return false;
  for (int i = 8; i < argc; i += 2)
  {
    const std::string flag = argv[i];
    double value = 0.0;
    if (flag == "--path")
    {
      if (!ParsePathShape(argv[i + 1], recording.shape))
        return false;
      continue;
    }
    if (flag == "--child-lidar" || flag == "--parent-lidar")
    {
      const std::optional<LidarModel> model =
          flag == "--child-lidar" ? ChildLidarNamed(argv[i + 1]) : ParentLidarNamed(argv[i + 1]);
      if (!model)
        return false;
      (flag == "--child-lidar" ? recording.child_model : recording.parent_model) = *model;
      continue;
    }
    if (!ParseNumber(argv[i + 1], value))
      return false;
    if (flag == "--speed" && value >= 0.0)
      recording.speed = value;
    else if (flag == "--offset-ms" && std::abs(value) <= 500.0 * kTurnSeconds)
      recording.offset_ms = value;
    else if (flag == "--stamp-error-ms" && std::abs(value) <= 500.0 * kTurnSeconds)
      recording.stamp_error_ms = value;
    else if (flag == "--pairs" && value >= 1 && value <= 100000 && value == std::floor(value))
      recording.pairs = static_cast<int>(value);
    else if (flag == "--seed" && value >= 0 && value <= UINT32_MAX && value == std::floor(value))
      recording.seed = static_cast<std::uint32_t>(value);
    else if (flag == "--noise" && value >= 0.0 && value <= kMaxNoise)
      recording.noise = value;
    else if (flag == "--child-beams" && (value == 16 || value == 64))
      recording.child_model = value == 64 ? DenseChildLidar() : kChildLidar;
    else
      return false;
  }
  return std::abs(recording.offset_ms + recording.stamp_error_ms) <= 500.0 * kTurnSeconds;
}

// One turn of each sensor in frame `frame`, the parent's starting with the frame.
struct Turns
{
  Scan parent;
  Scan child;
};

// Casts the turns of frame `frame` into `turns`: every sensor's while the rig
// moves; standing, a spinning sensor's first turn serves every frame, and
// only a non-repetitive one's rays move on.
void CastTurns(const Scene& scene, const Recording& recording, int frame, Turns& turns)
{
  const Eigen::Isometry3d T_parent_child = ToIsometry(recording.T_parent_child);
  const double child_start = recording.offset_ms / 1000.0;
  const auto parent_at = [&](double s) { return WorldFromParentAt(recording.shape, recording.speed, frame, s); };
  const auto child_at = [&](double s) {
    return WorldFromParentAt(recording.shape, recording.speed, frame, child_start + s) * T_parent_child;
  };
  const std::uint32_t index = static_cast<std::uint32_t>(frame);
  const auto cast_again = [&](const LidarModel& model) {
    return frame == 0 || recording.speed != 0.0 || !model.repeats();
  };
  if (cast_again(recording.parent_model))
    turns.parent = CastSweep(scene, recording.parent_model, parent_at, kTurnSeconds, index);
  if (cast_again(recording.child_model))
    turns.child = CastSweep(scene, recording.child_model, child_at, kTurnSeconds, index);
}

void Record(const Recording& recording)
{
  const Scene scene = MakeYardScene();
  Turns turns;
  rosbag::Bag bag(recording.path, rosbag::bagmode::Write);
  for (int frame = 0; frame < recording.pairs; ++frame)
  {
    const double start = kTurnSeconds * frame;
    CastTurns(scene, recording, frame, turns);
    const std::uint32_t index = static_cast<std::uint32_t>(frame);
    RangeNoise parent_noise(recording.noise, recording.seed, index, kParentSensor);
    RangeNoise child_noise(recording.noise, recording.seed, index, kChildSensor);
    const ros::Time parent_stamp(kFirstStamp + start);
    const ros::Time child_stamp(kFirstStamp + start + (recording.offset_ms + recording.stamp_error_ms) / 1000.0);
    bag.write("/lidar_parent/points", parent_stamp,
              MakeDenseCloud(turns.parent, parent_noise, "lidar_parent", parent_stamp, true));
    bag.write("/lidar_child/points", child_stamp,
              MakeOrganizedCloud(turns.child, child_noise, "lidar_child", child_stamp, true));
  }
  bag.close();
}
}  // namespace

int main(int argc, char** argv)
{
  Recording recording;
  if (!ParseRecording(argc, argv, recording))
    return Usage();
  try
  {
    Record(recording);
  }
  catch (const std::exception& error)
  {
    std::cerr << "ostrel_sim_bag: could not write " << recording.path << ": " << error.what() << "\n";
    return 1;
  }
  std::cout << "wrote " << recording.pairs << " pairs to " << recording.path << "\n";
  return 0;
}
