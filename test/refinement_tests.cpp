// The final refinement after the mean: one end whatever the start, the
// bounds it gives each axis, and what it tells the verdict.
//   OSTREL_HEAVY_TESTS=1  also calibrates every simulated mounting of the shared
//                         table and checks the bounds' coverage and width on them
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pcl/io/pcd_io.h>

#include "mountings.h"
#include "ostrel/core/pose.h"
#include "ostrel/core/refinement/describe_refinement.h"
#include "ostrel/core/refinement/guess_bound.h"
#include "ostrel/core/refinement/refinement.h"
#include "ostrel/core/schedule/calibration.h"
#include "ostrel/core/verdict/describe_verdict.h"
#include "ostrel/core/verdict/verdict.h"
#include "pcl_pair.h"
#include "scene.h"

namespace
{
using ostrel::Cloud;
using ostrel::Pose;
using ostrel_test::kDeg;

const Pose kSideMounting{0.0, 0.6, -0.4, 0.0, 45.0 * kDeg, 90.0 * kDeg};

Pose Offset(const Pose& pose, const Pose& by)
{
  return {pose.x + by.x, pose.y + by.y, pose.z + by.z, pose.roll + by.roll, pose.pitch + by.pitch, pose.yaw + by.yaw};
}

// Two starts 5 cm and 0.5 deg apart on every axis, either side of the truth.
const Pose kStartAbove{0.025, 0.025, 0.025, 0.25 * kDeg, 0.25 * kDeg, 0.25 * kDeg};
const Pose kStartBelow{-0.025, -0.025, -0.025, -0.25 * kDeg, -0.25 * kDeg, -0.25 * kDeg};

struct Pair
{
  Cloud::Ptr parent{new Cloud};
  Cloud::Ptr child{new Cloud};
  Eigen::Matrix4f truth = Eigen::Matrix4f::Identity();
  std::string name;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

Pair SimulatedPair(const Pose& mounting, const ostrel_sim::Scene& scene, std::uint32_t seed,
                   const ostrel_sim::LidarModel& child_model = ostrel_sim::kChildLidar)
{
  const ostrel_sim::SimulatedRig rig(scene, mounting, child_model);
  Pair pair;
  rig.MakeFrame(0.01, seed, 0, *pair.parent, *pair.child);
  pair.truth = ostrel::PoseMatrix(mounting);
  pair.name = "simulated";
  return pair;
}

std::vector<Pair> RealPairs()
{
  std::vector<std::string> folders;
  std::error_code absent;
  for (const auto& entry : std::filesystem::directory_iterator(OSTREL_RIGS_DIR, absent))
    if (std::filesystem::exists(entry.path() / "reference.txt"))
      folders.push_back(entry.path().string());
  std::sort(folders.begin(), folders.end());
  std::vector<Pair> pairs;
  for (const std::string& folder : folders)
  {
    Pair pair;
    std::ifstream reference(folder + "/reference.txt");
    for (int i = 0; i < 16; ++i)
      reference >> pair.truth(i / 4, i % 4);
    if (pcl::io::loadPCDFile(folder + "/parent.pcd", *pair.parent) != 0 ||
        pcl::io::loadPCDFile(folder + "/child.pcd", *pair.child) != 0 || !reference)
      continue;
    pair.name = std::filesystem::path(folder).filename().string();
    pairs.push_back(pair);
  }
  return pairs;
}

Eigen::Matrix4f Moved(const Eigen::Matrix4f& transform, const Pose& by)
{
  return ostrel::PoseMatrix(Offset(ostrel::PoseOf(transform), by));
}

TEST(Refinement, EndsAtOnePoseFromStartsApart)
{
  std::vector<Pair> pairs = RealPairs();
  pairs.insert(pairs.begin(), SimulatedPair(kSideMounting, ostrel_sim::MakeYardScene(), 1));
  for (const Pair& pair : pairs)
  {
    const ostrel::Refinement above = ostrel::Refine(*pair.parent, *pair.child, Moved(pair.truth, kStartAbove));
    const ostrel::Refinement below = ostrel::Refine(*pair.parent, *pair.child, Moved(pair.truth, kStartBelow));
    const double cm = 100.0 * ostrel::TranslationBetween(above.T_parent_child, below.T_parent_child);
    const double deg = ostrel::RotationBetween(above.T_parent_child, below.T_parent_child) / kDeg;
    std::cout << pair.name << ": ends " << cm << " cm, " << deg << " deg apart after " << above.iterations << " and "
              << below.iterations << " iterations; "
              << 100.0 * ostrel::TranslationBetween(above.T_parent_child, pair.truth) << " cm, "
              << ostrel::RotationBetween(above.T_parent_child, pair.truth) / kDeg << " deg from the truth; "
              << ostrel::DescribeRefinement(above) << "; " << ostrel::DescribeBounds(above) << "\n";
    EXPECT_TRUE(above.converged && below.converged) << pair.name;
    EXPECT_LT(cm, 0.02) << pair.name;
    EXPECT_LT(deg, 0.002) << pair.name;
    for (int axis = 0; axis < 6; ++axis)
      EXPECT_TRUE(above.pinned(axis)) << pair.name << ": " << ostrel::DescribeBounds(above);
  }
}

// Scenes that leave axes free, in the parent's frame as the simulator places it:
// the ground alone, and two long walls along the parent's x.
ostrel_sim::Scene GroundAlone()
{
  return ostrel_sim::Scene({0.12});
}

ostrel_sim::Scene CorridorAlongParentX()
{
  ostrel_sim::Scene corridor({0.12});
  const double heading = ostrel_sim::kT_world_parent.yaw;
  const Eigen::Vector3d parent(ostrel_sim::kT_world_parent.x, ostrel_sim::kT_world_parent.y, 0.0);
  const Eigen::Vector3d across(-std::sin(heading), std::cos(heading), 0.0);
  const Eigen::Matrix3d along = Eigen::AngleAxisd(heading, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  for (const double side : {-3.0, 3.0})
    corridor.Add(
        ostrel_sim::OrientedBox{parent + side * across + Eigen::Vector3d(0, 0, 2.5), along, {60, 0.2, 2.5}, {0.3}});
  return corridor;
}

const Pose kLevelMounting{1.2, -0.45, 0.3, 0.03, -0.05, 0.21};

struct FreeAxesCase
{
  const char* name;
  ostrel_sim::Scene (*scene)();
  std::vector<int> free_axes;
};

// What the scene leaves free is reported so, fails a verdict that passed, and
// no more than that is called free.
TEST(Refinement, AxesTheSceneLeavesFreeAreNotPinnedAndFailTheVerdict)
{
  const FreeAxesCase cases[] = {
      {"corridor", CorridorAlongParentX, {ostrel::kAlongX}},
      {"ground alone", GroundAlone, {ostrel::kAlongX, ostrel::kAlongY, ostrel::kAboutZ}},
  };
  for (const FreeAxesCase& c : cases)
  {
    const Pair pair = SimulatedPair(kLevelMounting, c.scene(), 3);
    const ostrel::Refinement refinement = ostrel::Refine(*pair.parent, *pair.child, Moved(pair.truth, kStartAbove));
    const std::string bounds = ostrel::DescribeBounds(refinement);
    std::cout << c.name << ": " << bounds << "\n";
    for (int axis = 0; axis < 6; ++axis)
    {
      const bool free = std::count(c.free_axes.begin(), c.free_axes.end(), axis) > 0;
      EXPECT_EQ(refinement.pinned(axis), !free) << c.name << ", " << ostrel::AxisName(axis) << ": " << bounds;
    }
    ostrel::Verdict verdict;
    verdict.pass = true;
    verdict.reasons = {"every axis is pinned"};
    ostrel::AddRefinementToVerdict(refinement, verdict);
    EXPECT_FALSE(verdict.pass) << c.name;
    ASSERT_EQ(verdict.reasons.size(), 1u) << c.name;
    EXPECT_NE(verdict.reasons[0].find("does not pin the child " + ostrel::AxisName(c.free_axes[0])), std::string::npos)
        << verdict.reasons[0];
    EXPECT_FALSE(verdict.advice.empty()) << c.name;
  }
}

// A rig moved from a corridor into the yard: both scenes are kept, and
// refined together they pin what the corridor alone leaves free. Pairs of a
// scene already kept are not kept again.
TEST(Refinement, ScenesOfAMovedRigAreRefinedTogether)
{
  const ostrel_sim::SimulatedRig corridor(CorridorAlongParentX(), kLevelMounting, ostrel_sim::kChildLidar);
  const ostrel_sim::SimulatedRig yard(ostrel_sim::MakeYardScene(), kLevelMounting, ostrel_sim::kChildLidar);
  ostrel::SceneKeeper keeper;
  for (std::uint32_t frame = 0; frame < 3; ++frame)
    for (const ostrel_sim::SimulatedRig* rig : {&corridor, &yard})
    {
      Cloud parent;
      Cloud child;
      rig->MakeFrame(0.01, 4, frame, parent, child);
      EXPECT_EQ(keeper.Consider(parent, child), frame == 0) << "frame " << frame;
    }
  ASSERT_EQ(keeper.scenes().size(), 2u);
  const Eigen::Matrix4f truth = ostrel::PoseMatrix(kLevelMounting);
  const ostrel::Refinement joint = ostrel::Refine(keeper.scenes(), Moved(truth, kStartBelow));
  const ostrel::Refinement corridor_alone = ostrel::Refine({keeper.scenes()[0]}, Moved(truth, kStartBelow));
  std::cout << "corridor alone: " << ostrel::DescribeBounds(corridor_alone)
            << "\njointly: " << ostrel::DescribeRefinement(joint) << "; " << ostrel::DescribeBounds(joint) << "\n";
  EXPECT_FALSE(corridor_alone.pinned(ostrel::kAlongX));
  EXPECT_TRUE(joint.converged);
  EXPECT_EQ(joint.scenes, 2);
  for (int axis = 0; axis < 6; ++axis)
    EXPECT_TRUE(joint.pinned(axis)) << ostrel::AxisName(axis);
  EXPECT_LT(ostrel::TranslationBetween(joint.T_parent_child, truth), 0.005);
  EXPECT_LT(ostrel::RotationBetween(joint.T_parent_child, truth), 0.05 * kDeg);
}

// Whether the scene pins a pair does not depend on which sensor is named the
// parent: the narrow front unit and a 360 degree LiDAR, the real pairs, and a
// corridor that leaves one axis free whichever way round.
TEST(Refinement, APairAndThePairSwappedArePinnedAlike)
{
  std::vector<Pair> pairs = RealPairs();
  pairs.insert(pairs.begin(), SimulatedPair({1.5, 0.0, -0.5, 0.0, 0.1, 0.0}, ostrel_sim::MakeYardScene(), 2,
                                            ostrel_sim::kNarrowLidar));
  pairs.insert(pairs.begin(), SimulatedPair(kLevelMounting, CorridorAlongParentX(), 2));
  pairs[0].name = "corridor";
  pairs[1].name = "narrow child";
  for (const Pair& pair : pairs)
  {
    const ostrel::Refinement straight =
        ostrel::RefinePair(pair.parent, pair.child, pair.truth, ostrel::Config().voxel_size);
    const ostrel::Refinement swapped =
        ostrel::RefinePair(pair.child, pair.parent, Eigen::Matrix4f(pair.truth.inverse()), ostrel::Config().voxel_size);
    std::cout << pair.name << ": " << ostrel::DescribeBounds(straight)
              << "\n  swapped: " << ostrel::DescribeBounds(swapped) << "\n";
    EXPECT_TRUE(straight.converged && swapped.converged) << pair.name;
    EXPECT_EQ(straight.pinned_whole(), swapped.pinned_whole()) << pair.name;
    EXPECT_EQ(straight.pinned_whole(), pair.name != "corridor") << pair.name;
  }
}

// A child of another scene than the parent's: whatever the refinement makes of
// the mean, the verdict on its answer still fails, through the whole schedule.
TEST(Refinement, AChildOfAnotherSceneStillFails)
{
  const Pair yard = SimulatedPair(kLevelMounting, ostrel_sim::MakeYardScene(), 5);
  const Pair corridor = SimulatedPair(kLevelMounting, CorridorAlongParentX(), 5);
  Cloud::Ptr parent(new Cloud);
  ostrel::DownsampleCloud(yard.parent, *parent, 0.3);
  ostrel::Config config;
  config.initial_guess = kLevelMounting;
  config.voxel_size = 1.5;  // few points to register: a step costs little
  ostrel::Calibration calibration(config);
  ostrel::PairOutcome outcome;
  while (calibration.count() <= ostrel::kRegisteredPairs)
    outcome = calibration.AddPair(parent, corridor.child);
  ASSERT_TRUE(outcome.result.has_value() && outcome.result->refinement.has_value());
  std::cout << ostrel::DescribeRefinement(*outcome.result->refinement) << "; "
            << ostrel::DescribeBounds(*outcome.result->refinement) << "\n";
  EXPECT_FALSE(outcome.result->verdict.pass);
  EXPECT_FALSE(outcome.result->verdict.advice.empty());
  // The answer judged is the final one: the refined one or the mean, with what the scene leaves free (here
  // all of it) kept at the guess; the report's transform stays the mean.
  const Eigen::Matrix4f refined_or_mean = outcome.result->refinement->converged
                                              ? outcome.result->refinement->T_parent_child
                                              : outcome.estimate_T_parent_child;
  EXPECT_EQ(calibration.final_T_parent_child(),
            ostrel::BoundAnswer(ostrel::GuessBound(config), refined_or_mean, outcome.estimate_T_parent_child,
                                &*outcome.result->refinement)
                .T_parent_child);
  EXPECT_EQ(outcome.estimate_T_parent_child, calibration.estimate_T_parent_child());
}

bool HeavyTests()
{
  const char* heavy = std::getenv("OSTREL_HEAVY_TESTS");
  return heavy != nullptr && std::string(heavy) == "1";
}

int Workers()
{
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

double Wrapped(double angle)
{
  return std::remainder(angle, 2.0 * M_PI);
}

// Each axis's error of `result` against the truth (m, rad), in the bounds' order.
std::array<double, 6> AxisErrors(const Eigen::Matrix4f& result, const Pose& truth)
{
  const Pose pose = ostrel::PoseOf(result);
  return {pose.x - truth.x,
          pose.y - truth.y,
          pose.z - truth.z,
          Wrapped(pose.roll - truth.roll),
          Wrapped(pose.pitch - truth.pitch),
          Wrapped(pose.yaw - truth.yaw)};
}

// The sensor a real pair's folder names, without its scene's number: "scene_0001_top_left" -> "scene_top_left".
std::string SensorOf(const std::string& name)
{
  std::string sensor;
  std::size_t start = 0;
  while (start <= name.size())
  {
    const std::size_t end = std::min(name.find('_', start), name.size());
    const std::string token = name.substr(start, end - start);
    if (token.empty() || !std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
      sensor += (sensor.empty() ? "" : "_") + token;
    start = end + 1;
  }
  return sensor;
}

// One side LiDAR in two scenes minutes apart, the mounting unchanged: each
// scene's answer carries its own systematic errors, so the two differ by more
// than the cells' noise, and the two bounds together must account for it on
// every axis. Bounds from the cells alone fell short by up to 3.7 times (yaw);
// the sectors' spread leaves at most 1.3 times (the left side's yaw), which is
// what this allows.
TEST(Refinement, BoundsAccountForTheScenesOfOneSensor)
{
  constexpr double kAllowed = 1.4;
  const std::vector<Pair> pairs = RealPairs();
  int compared = 0;
  for (std::size_t a = 0; a < pairs.size(); ++a)
    for (std::size_t b = a + 1; b < pairs.size(); ++b)
    {
      if (SensorOf(pairs[a].name) != SensorOf(pairs[b].name))
        continue;
      const ostrel::Refinement first = ostrel::Refine(*pairs[a].parent, *pairs[a].child, pairs[a].truth);
      const ostrel::Refinement second = ostrel::Refine(*pairs[b].parent, *pairs[b].child, pairs[b].truth);
      const std::array<double, 6> apart = AxisErrors(first.T_parent_child, ostrel::PoseOf(second.T_parent_child));
      std::cout << pairs[a].name << " vs " << pairs[b].name << ": difference / bounds together";
      for (int axis = 0; axis < 6; ++axis)
      {
        const double together = std::hypot(first.bound95[axis], second.bound95[axis]);
        std::cout << " " << ostrel::BoundAxisName(axis) << " " << std::abs(apart[axis]) / together;
        EXPECT_LE(std::abs(apart[axis]), kAllowed * together)
            << SensorOf(pairs[a].name) << ", " << ostrel::BoundAxisName(axis) << ": " << ostrel::DescribeBounds(first)
            << " and " << ostrel::DescribeBounds(second);
      }
      std::cout << "\n";
      ++compared;
    }
  if (compared == 0)
    GTEST_SKIP() << "no sensor has two scenes in " << OSTREL_RIGS_DIR;
}

struct MountingRun
{
  Eigen::Matrix4f mean = Eigen::Matrix4f::Identity();
  std::optional<ostrel::Refinement> refinement;
  bool pass = false;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// The whole schedule on a simulated rig, from a guess centimetres and a degree off.
MountingRun CalibrateMounting(const ostrel_test::MountingCase& mounting, std::uint32_t seed)
{
  const ostrel_sim::SimulatedRig rig(
      ostrel_sim::MakeYardScene(), mounting.pose(),
      mounting.child_beams == 64 ? ostrel_sim::DenseChildLidar() : ostrel_sim::kChildLidar);
  ostrel::Config config;
  config.initial_guess = Offset(mounting.pose(), {0.03, -0.03, 0.02, 0.5 * kDeg, -0.5 * kDeg, 0.5 * kDeg});
  ostrel::Calibration calibration(config);
  MountingRun run;
  for (int frame = 0; frame <= ostrel::kRegisteredPairs; ++frame)
  {
    Cloud::Ptr parent(new Cloud);
    Cloud::Ptr child(new Cloud);
    rig.MakeFrame(0.01, seed, static_cast<std::uint32_t>(frame), *parent, *child);
    const ostrel::PairOutcome outcome = calibration.AddPair(parent, child);
    if (outcome.mean_formed)
    {
      run.mean = outcome.estimate_T_parent_child;
      run.refinement = outcome.result->refinement;
      run.pass = outcome.result->verdict.pass;
    }
  }
  return run;
}

// The bounds against the truth over the shared table of simulated mountings:
// the true error within the bound on 95 % of the axis checks, the bounds on
// average no wider than three times the rms error, and the refined answers no
// farther from the truth than the means they were refined from.
TEST(RefinementBounds, CoverTheSimulatedMountings)
{
  if (!HeavyTests())
    GTEST_SKIP() << "the whole table runs with OSTREL_HEAVY_TESTS=1";
  const int cases = static_cast<int>(std::size(ostrel_test::kMountings));
  std::vector<MountingRun> runs(cases);
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < Workers(); ++w)
    pool.emplace_back([&] {
      for (int i = next++; i < cases; i = next++)
        runs[i] = CalibrateMounting(ostrel_test::kMountings[i], 200 + i);
    });
  for (std::thread& thread : pool)
    thread.join();

  int covered = 0;
  int checks = 0;
  std::array<double, 6> bound_sum{};
  std::array<double, 6> squared_error_sum{};
  double mean_cm = 0.0, mean_deg = 0.0, refined_cm = 0.0, refined_deg = 0.0;
  for (int i = 0; i < cases; ++i)
  {
    const ostrel_test::MountingCase& mounting = ostrel_test::kMountings[i];
    ASSERT_TRUE(runs[i].refinement.has_value()) << "mounting " << i;
    const ostrel::Refinement& refinement = *runs[i].refinement;
    const Eigen::Matrix4f truth = ostrel::PoseMatrix(mounting.pose());
    EXPECT_TRUE(refinement.converged) << "mounting " << i;
    const std::array<double, 6> errors = AxisErrors(refinement.T_parent_child, mounting.pose());
    std::cout << "mounting " << i << " (" << mounting.child_beams << " beams): mean "
              << 100.0 * ostrel::TranslationBetween(runs[i].mean, truth) << " cm, "
              << ostrel::RotationBetween(runs[i].mean, truth) / kDeg << " deg off; refined "
              << 100.0 * ostrel::TranslationBetween(refinement.T_parent_child, truth) << " cm, "
              << ostrel::RotationBetween(refinement.T_parent_child, truth) / kDeg << " deg off; error/bound";
    for (int axis = 0; axis < 6; ++axis)
    {
      std::cout << " " << ostrel::BoundAxisName(axis) << " " << std::abs(errors[axis]) / refinement.bound95[axis];
      ++checks;
      covered += std::abs(errors[axis]) <= refinement.bound95[axis] ? 1 : 0;
      bound_sum[axis] += refinement.bound95[axis];
      squared_error_sum[axis] += errors[axis] * errors[axis];
    }
    std::cout << (runs[i].pass ? " PASS" : " FAIL") << "\n";
    mean_cm += 100.0 * ostrel::TranslationBetween(runs[i].mean, truth) / cases;
    mean_deg += ostrel::RotationBetween(runs[i].mean, truth) / kDeg / cases;
    refined_cm += 100.0 * ostrel::TranslationBetween(refinement.T_parent_child, truth) / cases;
    refined_deg += ostrel::RotationBetween(refinement.T_parent_child, truth) / kDeg / cases;
  }
  std::cout << covered << " of " << checks << " axis checks within the bound; mean error: mean " << mean_cm << " cm, "
            << mean_deg << " deg, refined " << refined_cm << " cm, " << refined_deg << " deg\n";
  EXPECT_GE(covered, std::ceil(0.95 * checks));
  for (int axis = 0; axis < 6; ++axis)
  {
    const double width = bound_sum[axis] / cases / std::sqrt(squared_error_sum[axis] / cases);
    std::cout << ostrel::BoundAxisName(axis) << ": mean bound " << width << " x the rms error\n";
    EXPECT_LE(width, 3.0) << ostrel::BoundAxisName(axis);
  }
  EXPECT_LE(refined_cm, mean_cm);
  EXPECT_LE(refined_deg, mean_deg);
}
}  // namespace
