// The rig's edges, loops and joint solve on simulated rigs: every child refined
// from near its truth as the schedule's mean would leave it, the edges between
// children registered and judged as the command does.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/core/config.h"
#include "ostrel/core/pose.h"
#include "ostrel/core/refinement/describe_refinement.h"
#include "ostrel/core/refinement/refinement.h"
#include "ostrel/core/rig/rig.h"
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
  const Eigen::Isometry3d T_world_parent = ostrel_sim::ToIsometry(rig.T_world_parent);
  ostrel_sim::RangeNoise parent_noise(0.01, 1, 0, 0);
  const ostrel::Cloud::Ptr parent(new ostrel::Cloud(
      ostrel_sim::ReturnedPoints(ostrel_sim::CastScan(rig.scene, rig.parent_model, T_world_parent), parent_noise)));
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
        ostrel_sim::CastScan(rig.scene, member.model, T_world_parent * ostrel_sim::ToIsometry(member.T_parent_child)),
        noise)));
    const Eigen::Matrix4f truth = ostrel::PoseMatrix(member.T_parent_child);
    ostrel::CalibrationResult result;
    result.parent_frame = "roof";
    result.child_frame = member.frame;
    result.refinement = ostrel::RefinePair(parent, clouds.back(), ostrel::PoseMatrix(mean_off) * truth, voxel_size);
    result.T_parent_child = result.refinement->T_parent_child;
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
          clouds[a], clouds[b], run.children[a].T_parent_child.inverse() * run.children[b].T_parent_child, voxel_size);
      std::cout << run.frames[a + 1] << " - " << run.frames[b + 1] << ": observes " << between.a_sees << ", "
                << between.b_sees << (between.refinement ? "; " + ostrel::DescribeBounds(*between.refinement) : "")
                << "\n";
      if (between.usable())
        run.edges.push_back(between.EdgeOf(static_cast<int>(a) + 1, static_cast<int>(b) + 1));
    }
  return run;
}

// Each child's verdict on the rig's `edges`, judged as the command judges them, with what it says; and the
// edges the judgement left out of the joint solve.
std::vector<bool> Verdicts(const SimulatedRun& run, const ostrel::RigEdges& edges, const std::string& moved,
                           std::vector<std::pair<int, int>>* left_out = nullptr)
{
  std::vector<ostrel::CalibrationResult> results = run.children;
  for (std::size_t i = 0; i < results.size(); ++i)
    results[i].T_parent_child = edges[i].T_from_to;
  const ostrel::RigJudgement judged = ostrel::JudgeRig(edges, run.frames, results);
  std::cout << moved << " moved:\n";
  for (const ostrel::RigLoop& loop : judged.loops)
    if (!loop.closes())
      std::cout << "  OPEN " << run.frames[loop.a] << " - " << run.frames[loop.b] << ": " << loop.translation_cm
                << " cm, " << loop.rotation_deg << " deg, within " << loop.allowed_cm << " cm, " << loop.allowed_deg
                << " deg\n";
  for (const auto& [a, b] : judged.blame.edges)
    std::cout << "  edge left out: " << run.frames[a] << " - " << run.frames[b] << "\n";
  if (left_out != nullptr)
    *left_out = judged.blame.edges;
  std::vector<bool> passes;
  for (std::size_t i = 0; i < results.size(); ++i)
  {
    std::cout << "  " << run.frames[i + 1] << (results[i].verdict.pass ? " passes: " : " fails: ")
              << results[i].verdict.reasons.front() << "\n";
    passes.push_back(results[i].verdict.pass);
  }
  return passes;
}

// The simulated car: every loop closes within its bounds and within 1 cm and 0.1 deg. A child moved 2 cm
// opens its loops and is the one that fails, in two loops or in one; its neighbours pass. An edge between
// two children moved 2 cm instead opens its loop and fails nobody.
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
  const int children = static_cast<int>(run.children.size());
  EXPECT_EQ(Verdicts(run, run.edges, "nothing"), std::vector<bool>(children, true));
  const ostrel::Pose up{0.0, 0.0, 0.02, 0.0, 0.0, 0.0};
  for (int child = 1; child <= children; ++child)
  {
    ostrel::RigEdges moved = run.edges;
    moved[child - 1].T_from_to = ostrel::PoseMatrix(up) * moved[child - 1].T_from_to;
    std::vector<bool> expected(children, true);
    expected[child - 1] = false;
    EXPECT_EQ(Verdicts(run, moved, run.frames[child]), expected) << run.frames[child] << " moved";
  }
  int edges_moved = 0;
  for (std::size_t i = children; i < run.edges.size(); ++i)
  {
    const ostrel::RigEdge& edge = run.edges[i];
    const auto in_loop = [&](const ostrel::RigLoop& loop) { return loop.a == edge.from && loop.b == edge.to; };
    if (std::none_of(loops.begin(), loops.end(), in_loop))
      continue;
    ostrel::RigEdges moved = run.edges;
    moved[i].T_from_to = ostrel::PoseMatrix(up) * moved[i].T_from_to;
    const std::string name = run.frames[edge.from] + " - " + run.frames[edge.to];
    std::vector<std::pair<int, int>> left_out;
    EXPECT_EQ(Verdicts(run, moved, name, &left_out), std::vector<bool>(children, true)) << name << " moved";
    // Where the rest of the rig tells, the moved edge leaves the joint solve, and no other does.
    EXPECT_LE(left_out.size(), 1u) << name;
    for (const auto& edge_left_out : left_out)
      EXPECT_EQ(edge_left_out, std::pair(edge.from, edge.to)) << name;
    ++edges_moved;
  }
  EXPECT_EQ(edges_moved, static_cast<int>(loops.size()));
}
}  // namespace
