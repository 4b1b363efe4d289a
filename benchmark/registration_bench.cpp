// What the calibration's registrations cost with ostrel's NDT beside PCL's own,
// on simulated rigs of 30k to 260k parent points:
//   ostrel_registration_bench [REGISTRATIONS [THREADS]]
// REGISTRATIONS defaults to 100, one calibration; with THREADS only ostrel's
// runs, at that many threads (0: all cores), for a profiler.
// Each calibration registers REGISTRATIONS pairs as the schedule does, each
// from the previous result, the pairs cycling through a few noisy frames. Prints
// one "REGISTRATION key=value ..." line a rig for benchmark/table.py; every
// ratio comes from runs of this one process.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <pcl/registration/ndt.h>

#include "ostrel/core/config.h"
#include "ostrel/core/pose.h"
#include "ostrel/core/registration/registration.h"
#include "ostrel/core/registration/worker_pool.h"
#include "pcl_pair.h"

namespace
{
constexpr int kFrames = 4;
const ostrel::Pose kMounting{1.2, -0.4, 0.3, 0.02, -0.03, 0.2};
const ostrel::Pose kGuess{1.1, -0.3, 0.25, 0.0, 0.0, 0.15};

struct Rig
{
  ostrel_sim::LidarModel parent;
  ostrel_sim::LidarModel child;
};

// Denser sensors of the same kinds as the simulator's, for larger clouds.
const Rig kRigs[] = {
    {{32, -25.0, 15.0, 1100, 0.5, 100.0}, ostrel_sim::kChildLidar},
    {ostrel_sim::kParentLidar, ostrel_sim::kChildLidar},
    {{128, -25.0, 15.0, 1200, 0.5, 100.0}, {32, -15.0, 15.0, 900, 0.5, 80.0}},
    {{128, -25.0, 15.0, 2300, 0.5, 100.0}, {32, -15.0, 15.0, 1800, 0.5, 80.0}},
};

struct Frame
{
  ostrel::Cloud::Ptr parent;
  ostrel::Cloud::Ptr child_filtered;  // thinned as the calibration thins it, before any clock runs
};

struct Run
{
  double wall_s = 0.0;
  double cpu_s = 0.0;
  std::vector<Eigen::Matrix4f, Eigen::aligned_allocator<Eigen::Matrix4f>> transforms;
};

double ProcessCpuSeconds()
{
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// What RegisterPair does, with PCL's own class.
Eigen::Matrix4f RegisterWithPcl(const Frame& frame, const Eigen::Matrix4f& guess, const ostrel::Config& config)
{
  pcl::NormalDistributionsTransform<ostrel::Point, ostrel::Point> ndt;
  ndt.setTransformationEpsilon(config.ndt_epsilon);
  ndt.setStepSize(config.ndt_step_size);
  ndt.setResolution(static_cast<float>(config.ndt_resolution));
  ndt.setMaximumIterations(config.ndt_iterations);
  ndt.setInputSource(frame.child_filtered);
  ndt.setInputTarget(frame.parent);
  ostrel::Cloud aligned;
  ndt.align(aligned, guess);
  volatile double reported = ndt.getFitnessScore() + ndt.getTransformationLikelihood();
  (void)reported;
  return ndt.getFinalTransformation();
}

// One calibration's registrations; threads 0 means PCL's own NDT.
Run Calibrate(const std::vector<Frame>& frames, int threads, int registrations)
{
  ostrel::Config config;
  config.ndt_threads = threads;
  Eigen::Matrix4f guess = ostrel::PoseMatrix(kGuess);
  Run run;
  const auto wall_start = std::chrono::steady_clock::now();
  const double cpu_start = ProcessCpuSeconds();
  for (int i = 0; i < registrations; ++i)
  {
    const Frame& frame = frames[static_cast<std::size_t>(i % kFrames)];
    guess = threads == 0 ? RegisterWithPcl(frame, guess, config)
                         : ostrel::RegisterPair(frame.parent, frame.child_filtered, guess, config).T_parent_child;
    run.transforms.push_back(guess);
  }
  run.cpu_s = ProcessCpuSeconds() - cpu_start;
  run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  return run;
}

bool SameTransforms(const Run& a, const Run& b)
{
  if (a.transforms.size() != b.transforms.size())
    return false;
  for (std::size_t i = 0; i < a.transforms.size(); ++i)
    if (std::memcmp(a.transforms[i].data(), b.transforms[i].data(), sizeof(float) * 16) != 0)
      return false;
  return true;
}

std::vector<Frame> SimulateFrames(const Rig& rig)
{
  const ostrel_sim::SimulatedRig simulated(ostrel_sim::MakeYardScene(), kMounting, rig.child, rig.parent);
  std::vector<Frame> frames;
  for (int seed = 1; seed <= kFrames; ++seed)
  {
    ostrel::Cloud parent;
    ostrel::Cloud child;
    simulated.MakeFrame(0.01, static_cast<std::uint32_t>(seed), 0, parent, child);
    Frame frame{parent.makeShared(), ostrel::Cloud::Ptr(new ostrel::Cloud)};
    ostrel::DownsampleCloud(child.makeShared(), *frame.child_filtered, ostrel::Config().voxel_size);
    frames.push_back(frame);
  }
  return frames;
}
}  // namespace

int main(int argc, char** argv)
{
  const int registrations = argc > 1 ? std::atoi(argv[1]) : 100;
  if (registrations < 1)
  {
    std::fprintf(stderr, "usage: ostrel_registration_bench [REGISTRATIONS [THREADS]]\n");
    return 1;
  }
  const int all_cores = ostrel::ResolveThreadCount(0);
  if (argc > 2)
  {
    const int threads = ostrel::ResolveThreadCount(std::atoi(argv[2]));
    for (const Rig& rig : kRigs)
    {
      const std::vector<Frame> frames = SimulateFrames(rig);
      const Run run = Calibrate(frames, threads, registrations);
      std::printf("%zu parent points, %d threads: wall %.2f s, CPU %.2f s\n", frames[0].parent->size(), threads,
                  run.wall_s, run.cpu_s);
    }
    return 0;
  }

  for (const Rig& rig : kRigs)
  {
    const std::vector<Frame> frames = SimulateFrames(rig);
    const Run pcl_run = Calibrate(frames, 0, registrations);
    const Run one = Calibrate(frames, 1, registrations);
    const Run four = Calibrate(frames, 4, registrations);
    const Run all = Calibrate(frames, all_cores, registrations);
    std::printf(
        "REGISTRATION parent_points=%zu child_points=%zu registrations=%d pcl_cpu_s=%.4f ostrel_cpu_s=%.4f "
        "pcl_wall_s=%.4f wall_1_s=%.4f wall_4_s=%.4f wall_all_s=%.4f all_threads=%d same=%d\n",
        frames[0].parent->size(), frames[0].child_filtered->size(), registrations, pcl_run.cpu_s, one.cpu_s,
        pcl_run.wall_s, one.wall_s, four.wall_s, all.wall_s, all_cores, SameTransforms(pcl_run, one) ? 1 : 0);
    std::fflush(stdout);
  }
  return 0;
}
