// The rig's edges, loops and joint solve on simulated rigs: every child refined
// from near its truth as the schedule's mean would leave it, the edges between
// children registered and judged as the command does.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/core/config.h"
#include "ostrel/core/pose.h"
#include "ostrel/core/refinement/refinement.h"
#include "ostrel/core/rig/rig.h"
#include "ostrel/core/refinement/describe_refinement.h"
#include "pcl_pair.h"
#include "rig_layout.h"

namespace
{
using ostrel::kDeg;

// A rig's clouds, each child's refinement against the parent and the edges between children.
struct SimulatedRun
{
  std::vector<std::string> frames;
  ostrel::RigPoses truth;
  std::vector<ostrel::CalibrationResult> children;
  ostrel::RigEdges edges;  // the parent's to each child first, then the children's
};

SimulatedRun RunRig(const ostrel_sim::RigLayout& rig)
{
  const double voxel_size = ostrel::Config().voxel_size;
  const Eigen::Isometry3d world_from_parent = ostrel_sim::ToIsometry(rig.world_from_parent);
  ostrel_sim::RangeNoise parent_noise(0.01, 1, 0, 0);
  const ostrel::Cloud::Ptr parent(new ostrel::Cloud(
      ostrel_sim::ReturnedPoints(ostrel_sim::CastScan(rig.scene, rig.parent_model, world_from_parent), parent_noise)));
  SimulatedRun run;
  run.frames.push_back("roof");
  std::vector<ostrel::Cloud::Ptr> clouds;
  // As the schedule's mean leaves a child: within a few millimetres and hundredths of a degree.
  const ostrel::Pose mean_off{0.004, -0.003, 0.002, 0.02 * kDeg, -0.02 * kDeg, 0.03 * kDeg};
  for (std::size_t i = 0; i < rig.children.size(); ++i)
  {
    const ostrel_sim::RigMember& member = rig.children[i];
    ostrel_sim::RangeNoise noise(0.01, 1, 0, static_cast<std::uint32_t>(i) + 1);
    clouds.emplace_back(new ostrel::Cloud(ostrel_sim::ReturnedPoints(
        ostrel_sim::CastScan(rig.scene, member.model, world_from_parent * ostrel_sim::ToIsometry(member.parent_from_child)),
        noise)));
    const Eigen::Matrix4f truth = ostrel::PoseMatrix(member.parent_from_child);
    ostrel::CalibrationResult result;
    result.parent_frame = "roof";
    result.child_frame = member.frame;
    result.refinement = ostrel::RefinePair(parent, clouds.back(), ostrel::PoseMatrix(mean_off) * truth, voxel_size);
    result.transform = result.refinement->transform;
    result.verdict.pass = true;
    result.verdict.reasons = {"the child's points land on the parent's surfaces"};
    ostrel::AddRefinementToVerdict(*result.refinement, result.verdict);
    run.frames.push_back(member.frame);
    run.truth.push_back(truth);
    run.children.push_back(result);
    run.edges.push_back(ostrel::EdgeOf(0, static_cast<int>(i) + 1, result));
  }
  for (std::size_t a = 0; a < clouds.size(); ++a)
    for (std::size_t b = a + 1; b < clouds.size(); ++b)
    {
      const ostrel::NeighbourRegistration between = ostrel::RegisterNeighbour(
          clouds[a], clouds[b], run.children[a].transform.inverse() * run.children[b].transform, voxel_size);
      std::cout << run.frames[a + 1] << " - " << run.frames[b + 1] << ": observes " << between.a_sees << ", "
                << between.b_sees << (between.refinement ? "; " + ostrel::DescribeBounds(*between.refinement) : "")
                << "\n";
      if (between.usable())
        run.edges.push_back(between.EdgeOf(static_cast<int>(a) + 1, static_cast<int>(b) + 1));
    }
  return run;
}

// The simulated car: every loop closes within its bounds and within 1 cm and 0.1 deg, and a child moved
// 2 cm opens its loops and is the one they, or the joint solve, fail.
TEST(SimulatedRig, LoopsCloseAndAChildMovedTwoCentimetresOpensThem)
{
  const SimulatedRun run = RunRig(ostrel_sim::CarRig());
  const std::vector<ostrel::RigLoop> loops = ostrel::CloseLoops(run.edges);
  ASSERT_GE(loops.size(), 3u);
  for (const ostrel::RigLoop& loop : loops)
  {
    std::cout << run.frames[loop.a] << " - " << run.frames[loop.b] << ": " << loop.translation_cm << " cm, "
              << loop.rotation_deg << " deg, within " << loop.allowed_cm << " cm, " << loop.allowed_deg << " deg\n";
    EXPECT_TRUE(loop.closes()) << run.frames[loop.a] << " - " << run.frames[loop.b];
    EXPECT_LT(loop.translation_cm, 1.0) << run.frames[loop.a] << " - " << run.frames[loop.b];
    EXPECT_LT(loop.rotation_deg, 0.1) << run.frames[loop.a] << " - " << run.frames[loop.b];
  }
  EXPECT_TRUE(ostrel::ChildrenLoopsReject(loops).empty());
  for (int child = 1; child <= static_cast<int>(run.children.size()); ++child)
  {
    ostrel::RigEdges moved = run.edges;
    moved[child - 1].T_from_to = ostrel::PoseMatrix({0.0, 0.0, 0.02, 0.0, 0.0, 0.0}) * moved[child - 1].T_from_to;
    const std::vector<ostrel::RigLoop> moved_loops = ostrel::CloseLoops(moved);
    for (const ostrel::RigLoop& loop : moved_loops)
      if (loop.a == child || loop.b == child)
      {
        std::cout << run.frames[child] << " moved: " << run.frames[loop.a] << " - " << run.frames[loop.b] << ": "
                  << loop.translation_cm << " cm within " << loop.allowed_cm << " cm\n";
      }
    const std::vector<int> rejected = ostrel::ChildrenLoopsReject(moved_loops);
    const int through = static_cast<int>(std::count_if(moved_loops.begin(), moved_loops.end(), [&](const ostrel::RigLoop& loop) {
      return loop.a == child || loop.b == child;
    }));
    if (through >= 2)
    {
      EXPECT_EQ(rejected, std::vector<int>{child}) << run.frames[child];
    }
    // Where its loops do not fail it, the joint solve its neighbours pull away from it does. One its loops
    // fail leaves the joint solve, and the others pass; one they do not may pull a neighbour off with it.
    const ostrel::RigEdges solved = ostrel::WithoutTheRejected(moved, rejected);
    const ostrel::RigSolution solution = ostrel::SolveRig(static_cast<int>(run.children.size()), solved);
    for (int judged = 1; judged <= static_cast<int>(run.children.size()); ++judged)
    {
      ostrel::CalibrationResult result = run.children[judged - 1];
      result.transform = moved[judged - 1].T_from_to;
      const bool by_loops = std::find(rejected.begin(), rejected.end(), judged) != rejected.end();
      if (!by_loops)
        ostrel::JudgeByRig(judged, solution, solved, run.frames, result);
      std::cout << "  " << run.frames[judged] << (by_loops || !result.verdict.pass ? " fails: " : " passes: ")
                << (by_loops ? "its loops" : result.verdict.reasons.front()) << "\n";
      if (judged == child || !rejected.empty())
      {
        EXPECT_EQ(by_loops || !result.verdict.pass, judged == child) << run.frames[child] << " moved, " << run.frames[judged];
      }
    }
  }
}
}  // namespace
