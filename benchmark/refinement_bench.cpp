// What the refinement after the mean costs beside the whole calibration, and
// how far it moves the answer, on simulated rigs: one "REFINEMENT key=value ..."
// line a case for benchmark/table.py:
//   ostrel_refinement_bench [--cases N]
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

#include "ostrel/core/pose.h"
#include "ostrel/core/refinement/refinement.h"
#include "ostrel/core/schedule/calibration.h"
#include "pcl_pair.h"

namespace
{
constexpr double kDeg = M_PI / 180.0;

double ThreadCpuSeconds()
{
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

struct Case
{
  ostrel::Pose mounting;
  int child_beams;
};

// A level rear LiDAR, a side LiDAR pitched at the ground, a turned one, and a dense child.
const Case kCases[] = {
    {{1.2, -0.45, 0.3, 0.03, -0.05, 0.21}, 16},
    {{0.0, 0.6, -0.4, 0.0, 45.0 * kDeg, 90.0 * kDeg}, 16},
    {{-1.2, 0.0, 0.1, 0.0, 0.0, M_PI}, 64},
    {{0.5, 0.3, -0.2, 0.1, 0.05, 1.5}, 16},
};

void Measure(const Case& c)
{
  const ostrel_sim::SimulatedRig rig(ostrel_sim::MakeYardScene(), c.mounting,
                                     c.child_beams == 64 ? ostrel_sim::DenseChildLidar() : ostrel_sim::kChildLidar);
  ostrel::Config config;
  config.initial_guess = c.mounting;
  config.initial_guess.x += 0.05;
  config.initial_guess.yaw += 1.0 * kDeg;
  ostrel::Calibration calibration(config);
  double calibration_cpu = 0.0;
  ostrel::PairOutcome mean;
  ostrel::Cloud::Ptr parent;
  ostrel::Cloud::Ptr child;
  for (int frame = 0; frame <= ostrel::kRegisteredPairs; ++frame)
  {
    parent.reset(new ostrel::Cloud);
    child.reset(new ostrel::Cloud);
    rig.MakeFrame(0.01, 11, static_cast<std::uint32_t>(frame), *parent, *child);
    const double before = ThreadCpuSeconds();
    const ostrel::PairOutcome outcome = calibration.AddPair(parent, child);
    calibration_cpu += ThreadCpuSeconds() - before;
    if (outcome.mean_formed)
      mean = outcome;
  }
  // The stage again on its own, as the schedule ran it: the pair it kept and the mean.
  const double before = ThreadCpuSeconds();
  const ostrel::Refinement refinement = ostrel::Refine(*parent, *child, mean.estimate_T_parent_child);
  const double refinement_cpu = ThreadCpuSeconds() - before;
  const Eigen::Matrix4f truth = ostrel::PoseMatrix(c.mounting);
  const ostrel::Pose& m = c.mounting;
  std::cout << "REFINEMENT pose=" << m.x << "," << m.y << "," << m.z << "," << m.roll / kDeg << "," << m.pitch / kDeg
            << "," << m.yaw / kDeg << " child_beams=" << c.child_beams << " parent_points=" << parent->size()
            << " child_points=" << child->size() << " calibration_cpu_s=" << calibration_cpu
            << " refinement_cpu_s=" << refinement_cpu << " iterations=" << refinement.iterations
            << " converged=" << (refinement.converged ? 1 : 0)
            << " mean_error_cm=" << 100.0 * ostrel::TranslationBetween(mean.estimate_T_parent_child, truth)
            << " mean_error_deg=" << ostrel::RotationBetween(mean.estimate_T_parent_child, truth) / kDeg
            << " refined_error_cm=" << 100.0 * ostrel::TranslationBetween(refinement.T_parent_child, truth)
            << " refined_error_deg=" << ostrel::RotationBetween(refinement.T_parent_child, truth) / kDeg << std::endl;
}
}  // namespace

int main(int argc, char** argv)
{
  int cases = static_cast<int>(std::size(kCases));
  if (argc == 3 && std::string(argv[1]) == "--cases")
    cases = std::max(1, std::min(cases, std::atoi(argv[2])));
  for (int i = 0; i < cases; ++i)
    Measure(kCases[i]);
  return 0;
}
