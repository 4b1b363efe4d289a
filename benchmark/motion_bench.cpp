// What detecting the rig's motion costs beside the calibration's own
// registration, and how well it measures the motion, on recordings of the
// simulated rig standing still and driving:
//   ostrel_motion_bench [PAIRS]
// For each case it sweeps PAIRS (default 20) consecutive frames of both sensors,
// then, on one thread, times the ego-motion tracker over the parent's clouds and
// the schedule's per-pair work (thin the child, register it from the previous
// estimate) over the pairs. Prints one "MOTION key=value ..." line a case for
// benchmark/table.py; both times come from this one process.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "drive_path.h"
#include "lidar_model.h"
#include "mounting.h"
#include "ostrel/core/config.h"
#include "ostrel/core/motion/ego_motion.h"
#include "ostrel/core/pose.h"
#include "ostrel/core/registration/registration.h"
#include "point_cloud.h"
#include "scene.h"

namespace
{
using namespace ostrel_sim;

constexpr double kTurnSeconds = 0.1;
const ostrel::Pose kMounting{1.2, -0.45, 0.3, 0.03, -0.05, 0.21};

struct Case
{
  const char* name;
  PathShape shape;
  double speed;
};
const Case kCases[] = {{"still", PathShape::kStraight, 0.0},
                       {"straight", PathShape::kStraight, 5.0},
                       {"curve", PathShape::kCurve, 5.0},
                       {"curve", PathShape::kCurve, 10.0}};

double CpuSeconds()
{
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

ostrel::Cloud::Ptr Sweep(const Scene& scene, const LidarModel& model, const SensorTrajectory& trajectory,
                         std::uint32_t frame, std::uint32_t sensor)
{
  RangeNoise noise(0.01, 1, frame, sensor);
  ostrel::Cloud::Ptr cloud(new ostrel::Cloud(ReturnedPoints(CastSweep(scene, model, trajectory, kTurnSeconds), noise)));
  cloud->header.stamp = static_cast<std::uint64_t>(std::llround(1e6 * (1000.0 + kTurnSeconds * frame)));
  return cloud;
}

void Measure(const Scene& scene, const Case& c, int pairs)
{
  std::vector<ostrel::Cloud::Ptr> parents;
  std::vector<ostrel::Cloud::Ptr> children;
  const Eigen::Isometry3d T_parent_child = ToIsometry(kMounting);
  for (int frame = 0; frame < pairs; ++frame)
  {
    parents.push_back(Sweep(
        scene, kParentLidar, [&](double s) { return WorldFromParentAt(c.shape, c.speed, frame, s); }, frame, 0));
    children.push_back(Sweep(
        scene, kChildLidar, [&](double s) { return WorldFromParentAt(c.shape, c.speed, frame, s) * T_parent_child; },
        frame, 1));
  }

  double started = CpuSeconds();
  ostrel::EgoMotionTracker tracker(1);
  double speed_sum = 0.0;
  double turn_sum = 0.0;
  int measured = 0;
  for (const ostrel::Cloud::Ptr& parent : parents)
  {
    if (const std::optional<ostrel::RigMotion> motion = tracker.Track(parent))
    {
      speed_sum += motion->speed;
      turn_sum += motion->turn_rate;
      ++measured;
    }
  }
  const double motion_cpu = CpuSeconds() - started;

  started = CpuSeconds();
  ostrel::Config config;
  Eigen::Matrix4f guess = ostrel::PoseMatrix(kMounting);
  for (int pair = 0; pair < pairs; ++pair)
  {
    ostrel::Cloud::Ptr thinned(new ostrel::Cloud);
    ostrel::DownsampleCloud(children[pair], *thinned, config.voxel_size);
    guess = ostrel::RegisterPair(parents[pair], thinned, guess, config).T_parent_child;
  }
  const double registration_cpu = CpuSeconds() - started;

  const double true_turn = c.shape == PathShape::kCurve ? c.speed / kCurveRadius : 0.0;
  std::printf(
      "MOTION case=%s speed=%.1f pairs=%d parent_points=%zu motion_ms=%.2f registration_ms=%.2f "
      "ratio=%.3f measured_speed=%.3f measured_turn_deg=%.3f true_turn_deg=%.3f\n",
      c.name, c.speed, pairs, parents.front()->size(), 1000.0 * motion_cpu / pairs, 1000.0 * registration_cpu / pairs,
      motion_cpu / registration_cpu, measured ? speed_sum / measured : 0.0,
      measured ? turn_sum / measured * 180.0 / M_PI : 0.0, true_turn * 180.0 / M_PI);
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv)
{
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 20;
  if (pairs < 2)
  {
    std::fprintf(stderr, "usage: ostrel_motion_bench [PAIRS >= 2]\n");
    return 2;
  }
  const Scene scene = MakeYardScene();
  for (const Case& c : kCases)
    Measure(scene, c, pairs);
  return 0;
}
