// The verdict on a calibration: its rules on hand-made evidence, the scorer on
// a simulated pair, and whole calibrations (100 pairs through the core's
// schedule) that must pass or must fail, on simulated and real pairs.
//   OSTREL_HEAVY_TESTS=0  runs only two of the whole calibrations
//   OSTREL_TEST_THREADS   threads the calibrations run on (default: cores, at most 4)
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pcl/common/transforms.h>
#include <pcl/io/pcd_io.h>

#include "lidar_model.h"
#include "mounting.h"
#include "ostrel/core/pose.h"
#include "ostrel/core/registration/worker_pool.h"
#include "ostrel/core/result/describe_result.h"
#include "ostrel/core/result/publishing.h"
#include "ostrel/core/schedule/calibration.h"
#include "ostrel/core/verdict/describe_verdict.h"
#include "ostrel/core/verdict/verdict.h"
#include "point_cloud.h"
#include "scene.h"

namespace
{
using ostrel::AlignmentEvidence;
using ostrel::Cloud;
using ostrel::Pose;

const Pose kDefaultMounting{1.2, -0.45, 0.3, 0.03, -0.05, 0.21};
constexpr double kDegree = M_PI / 180.0;

bool Contains(const std::vector<std::string>& lines, const std::string& part)
{
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

std::string Joined(const std::vector<std::string>& lines)
{
  std::string joined;
  for (const std::string& line : lines)
    joined += line + "\n";
  return joined;
}

// ---- the rules, on hand-made evidence ----

// Figures like those of a right end on a real pair, the sparse side LiDAR the parent.
AlignmentEvidence RightLookingEvidence()
{
  AlignmentEvidence evidence;
  evidence.child_points = 8000;
  evidence.observed_points = 2640;
  evidence.observed_share = 0.33;
  evidence.inlier_share = 0.30;
  evidence.ndt_likelihood = 0.34;
  evidence.parent_ndt_likelihood = 1.69;
  evidence.likelihood_ratio = 0.20;
  evidence.axis_sharpness = {0.10, 0.15, 0.40, 0.40, 0.45, 0.29};
  evidence.probed = true;
  evidence.weakest_axis = ostrel::kAlongX;
  evidence.sensor_distance = 0.71;
  return evidence;
}

struct RuleCase
{
  const char* name;
  void (*change)(AlignmentEvidence&, ostrel::PairFacts&);
  bool pass;
  const char* reason_part;
  // Ranks as high as a right end with nothing seen through: the ranking only
  // knows the probes when they were made, and discounts what the parent sees through.
  bool credible;
};

const RuleCase kRuleCases[] = {
    {"right_looking", [](AlignmentEvidence&, ostrel::PairFacts&) {}, true, "lie within 0.20 m", true},
    {"same_frame", [](AlignmentEvidence&, ostrel::PairFacts& f) { f.same_frame = true; }, false, "same frame", true},
    {"same_cloud", [](AlignmentEvidence&, ostrel::PairFacts& f) { f.same_cloud = true; }, false, "very same points",
     true},
    {"unsettled", [](AlignmentEvidence&, ostrel::PairFacts& f) { f.spread_too_wide = true; }, false, "not settled",
     true},
    {"sensors_far_apart", [](AlignmentEvidence& e, ostrel::PairFacts&) { e.sensor_distance = 5.5; }, false,
     "5.50 m apart", false},
    {"poor_likelihood", [](AlignmentEvidence& e, ostrel::PairFacts&) { e.likelihood_ratio = 0.10; }, false,
     "do not land", false},
    {"few_points_on_surfaces", [](AlignmentEvidence& e, ostrel::PairFacts&) { e.inlier_share = 0.15; }, false,
     "do not land", false},
    // The reason names the bar that failed: once it said "only 100 % ... lie within" with a likelihood of 0.
    {"no_likelihood_all_points_near",
     [](AlignmentEvidence& e, ostrel::PairFacts&) {
       e.inlier_share = 1.0;
       e.ndt_likelihood = e.likelihood_ratio = 0.0;
     },
     false, "surfaces: the NDT likelihood is only 0 % of the parent's own (at least 13 % needed) (measured: 100 %",
     false},
    {"few_points_near", [](AlignmentEvidence& e, ostrel::PairFacts&) { e.inlier_share = 0.15; }, false,
     "surfaces: only 15 % of the child's points the parent observes lie within 0.20 m of a parent point (at least "
     "20 % needed) (measured",
     false},
    {"both_fit_bars",
     [](AlignmentEvidence& e, ostrel::PairFacts&) {
       e.inlier_share = 0.1;
       e.likelihood_ratio = 0.1;
     },
     false, "(at least 20 % needed) and the NDT likelihood is only 10 %", false},
    // A value just short of its bar is printed with the digits that show it short: never "13 % (at least 13 %".
    {"likelihood_just_short", [](AlignmentEvidence& e, ostrel::PairFacts&) { e.likelihood_ratio = 0.1273; }, false,
     "the NDT likelihood is only 12.7 % of the parent's own (at least 13.0 % needed)", false},
    {"points_near_just_short", [](AlignmentEvidence& e, ostrel::PairFacts&) { e.inlier_share = 0.19996; }, false,
     "only 19.996 % of the child's points the parent observes lie within 0.20 m of a parent point (at least "
     "20.000 % needed)",
     false},
    {"sensors_just_too_far", [](AlignmentEvidence& e, ostrel::PairFacts&) { e.sensor_distance = 5.0004; }, false,
     "puts the sensors 5.0004 m apart, farther than the plausible 5.0000 m", false},
    {"observed_just_short",
     [](AlignmentEvidence& e, ostrel::PairFacts&) {
       e.observed_share = 0.04996;
       e.observed_points = 400;
     },
     false, "only 4.996 % of the child's points lie where the parent observes", false},
    // A child with a much wider view than the parent's: most of its points lie
    // where the parent has no returns, and say nothing against the fit.
    {"wide_child_of_a_narrow_parent",
     [](AlignmentEvidence& e, ostrel::PairFacts&) {
       e.observed_share = 0.08;
       e.observed_points = 640;
     },
     true, "(8 % of all) lie within 0.20 m", true},
    {"too_little_observed",
     [](AlignmentEvidence& e, ostrel::PairFacts&) {
       e.observed_share = 0.03;
       e.observed_points = 240;
     },
     false, "3.0 % of the child's points lie where the parent observes", false},
    {"yaw_free",
     [](AlignmentEvidence& e, ostrel::PairFacts&) {
       e.axis_sharpness[ostrel::kAboutZ] = 0.01;
       e.weakest_axis = ostrel::kAboutZ;
     },
     false, "pins the child about z", false},
    {"not_probed", [](AlignmentEvidence& e, ostrel::PairFacts&) { e.probed = false; }, false, "not probed", true},
    {"surfaces_where_the_parent_sees_through",
     [](AlignmentEvidence& e, ostrel::PairFacts&) { e.see_through_share = 0.05; }, false,
     "5.0 % of the child's points lie where the parent sees through", false},
    {"few_points_where_the_parent_sees_through",
     [](AlignmentEvidence& e, ostrel::PairFacts&) { e.see_through_share = 0.02; }, true, "2.0 % where the parent sees",
     false},
};

class VerdictRule : public testing::TestWithParam<RuleCase>
{
};

TEST_P(VerdictRule, PassesOnlyRightLookingEvidence)
{
  AlignmentEvidence evidence = RightLookingEvidence();
  ostrel::PairFacts facts;
  GetParam().change(evidence, facts);
  const ostrel::Verdict verdict = ostrel::JudgeAlignment(evidence, ostrel::AlignmentSettings(), facts);
  EXPECT_EQ(verdict.pass, GetParam().pass);
  EXPECT_TRUE(Contains(verdict.reasons, GetParam().reason_part)) << Joined(verdict.reasons);
  EXPECT_EQ(verdict.advice.empty(), verdict.pass);
  EXPECT_EQ(ostrel::Credibility(evidence, ostrel::AlignmentSettings()) >= 1.0, GetParam().credible);
}

INSTANTIATE_TEST_SUITE_P(Table, VerdictRule, testing::ValuesIn(kRuleCases),
                         [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

struct ComparedCase
{
  double value;
  int value_decimals;
  double bar;
  int bar_decimals;
  const char* value_text;
  const char* bar_text;
};

TEST(CompareNumbers, PrintsAsManyDigitsAsItTakesToShowTheValueOnItsSideOfTheBar)
{
  const ComparedCase cases[] = {
      {12.73, 0, 13.0, 0, "12.7", "13.0"},             // rounded alike at first
      {10.0, 0, 13.0, 0, "10", "13"},                  // apart as they are
      {13.0, 0, 13.0, 0, "13", "13"},                  // equal, and printed equal
      {5.0004, 2, 5.0, 2, "5.0004", "5.0000"},         // above the bar
      {4.9999996, 1, 5.0, 0, "5.000000", "5.000000"},  // no more than six decimals
      {-0.04, 1, 0.0, 1, "-0.04", "0.00"},
  };
  for (const ComparedCase& c : cases)
  {
    const ostrel::ComparedNumbers printed = ostrel::CompareNumbers(c.value, c.value_decimals, c.bar, c.bar_decimals);
    EXPECT_EQ(printed.value, c.value_text) << c.value;
    EXPECT_EQ(printed.bar, c.bar_text) << c.value;
  }
}

TEST(Completion, BlockOfPassAndOfFail)
{
  ostrel::Pose pose;
  pose.x = 1.5;
  pose.pitch = 0.3;
  pose.yaw = -2.0;
  const Eigen::Matrix4f transform = ostrel::PoseMatrix(pose);
  ostrel::Verdict pass = ostrel::JudgeAlignment(RightLookingEvidence(), ostrel::AlignmentSettings(), {});
  std::vector<ostrel::CompletionLine> lines = ostrel::DescribeCompletion(transform, pass, {});
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front().text, "Calibration complete: PASS");
  EXPECT_EQ(lines[1].text, "  x 1.5000 m, y 0.0000 m, z 0.0000 m");
  EXPECT_EQ(lines[2].text,
            "  roll 0.000 deg (0.000000 rad), pitch 17.189 deg (0.300000 rad), "
            "yaw -114.592 deg (-2.000000 rad)");
  EXPECT_EQ(lines.back().text, "  result: not written (no result file set)");
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const ostrel::CompletionLine& l) { return l.warning; }));

  ostrel::PairFacts same;
  same.same_cloud = true;
  const ostrel::Verdict fail = ostrel::JudgeAlignment(RightLookingEvidence(), ostrel::AlignmentSettings(), same);
  lines = ostrel::DescribeCompletion(transform, fail, {"/tmp/result.yaml", ""});
  EXPECT_EQ(lines.front().text, "Calibration complete: FAIL");
  EXPECT_TRUE(lines.front().warning);
  std::vector<std::string> warnings;
  for (const ostrel::CompletionLine& line : lines)
    if (line.warning)
      warnings.push_back(line.text);
  EXPECT_TRUE(Contains(warnings, "fails: both clouds hold the very same points"));
  EXPECT_TRUE(Contains(warnings, "what usually helps: feed the parent and the child inputs from two different"));
  EXPECT_EQ(lines.back().text, "  result: written to /tmp/result.yaml");

  // With the frames, the commands that make the result permanent follow the pose; the rest is as it was.
  const std::vector<ostrel::CompletionLine> with_frames =
      ostrel::DescribeCompletion(transform, fail, {"/tmp/result.yaml", ""}, "base_link", "rear lidar");
  ASSERT_EQ(with_frames.size(), lines.size() + 2);
  EXPECT_EQ(with_frames[3].text,
            "  ROS 1: " + ostrel::Ros1StaticTransformCommand(transform, "base_link", "rear lidar"));
  EXPECT_EQ(with_frames[4].text,
            "  ROS 2: " + ostrel::Ros2StaticTransformCommand(transform, "base_link", "rear lidar"));
  EXPECT_NE(with_frames[4].text.find("--frame-id base_link --child-frame-id 'rear lidar'"), std::string::npos);
  EXPECT_FALSE(with_frames[3].warning || with_frames[4].warning);
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(with_frames[i < 3 ? i : i + 2].text, lines[i].text);
}

// ---- pairs to calibrate ----

Cloud::Ptr Scan(const ostrel_sim::Scene& scene, const ostrel_sim::LidarModel& model,
                const Eigen::Isometry3d& T_world_sensor, std::uint32_t seed, std::uint32_t sensor, const char* frame,
                double noise_sigma)
{
  ostrel_sim::RangeNoise noise(noise_sigma, seed, 0, sensor);
  Cloud::Ptr cloud(new Cloud(ostrel_sim::ReturnedPoints(ostrel_sim::CastScan(scene, model, T_world_sensor), noise)));
  cloud->header.frame_id = frame;
  return cloud;
}

// Two long walls and the ground, nothing across them: a corridor along x.
ostrel_sim::Scene MakeStreet()
{
  ostrel_sim::Scene street({0.12});
  street.Add(ostrel_sim::OrientedBox{{0, 3, 2}, Eigen::Matrix3d::Identity(), {60, 0.2, 2}, {0.3}});
  street.Add(ostrel_sim::OrientedBox{{0, -3, 3}, Eigen::Matrix3d::Identity(), {60, 0.2, 3}, {0.3}});
  return street;
}

struct Pair
{
  Cloud::Ptr parent;
  Cloud::Ptr child;
  Eigen::Matrix4f truth;  // T_parent_child the pair was made with (or its reference)
  Pose guess;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

Pose Offset(const Pose& pose, const Pose& by)
{
  return {pose.x + by.x, pose.y + by.y, pose.z + by.z, pose.roll + by.roll, pose.pitch + by.pitch, pose.yaw + by.yaw};
}

Pair YardPair(const Pose& mounting, std::uint32_t seed, double noise_sigma)
{
  const ostrel_sim::Scene yard = ostrel_sim::MakeYardScene();
  const Eigen::Isometry3d T_world_parent = ostrel_sim::ToIsometry(ostrel_sim::kT_world_parent);
  Pair pair;
  pair.parent = Scan(yard, ostrel_sim::kParentLidar, T_world_parent, seed, 0, "lidar_parent", noise_sigma);
  pair.child = Scan(yard, ostrel_sim::kChildLidar, T_world_parent * ostrel::PoseIsometry(mounting), seed, 1,
                    "lidar_child", noise_sigma);
  pair.truth = ostrel::PoseMatrix(mounting);
  return pair;
}

std::string RigsDir()
{
  return OSTREL_RIGS_DIR;
}

// The real pairs' folders, in name order; empty where the data is absent.
std::vector<std::string> RigFolders()
{
  std::vector<std::string> folders;
  std::error_code absent;
  for (const auto& entry : std::filesystem::directory_iterator(RigsDir(), absent))
    if (std::filesystem::exists(entry.path() / "parent.pcd"))
      folders.push_back(entry.path().string());
  std::sort(folders.begin(), folders.end());
  return folders;
}

bool HasRig(int rig)
{
  return rig >= 0 && rig < static_cast<int>(RigFolders().size());
}

Pair RigPair(int rig)
{
  const std::string dir = RigFolders().at(rig) + "/";
  Pair pair;
  pair.parent.reset(new Cloud);
  pair.child.reset(new Cloud);
  pcl::io::loadPCDFile(dir + "parent.pcd", *pair.parent);
  pcl::io::loadPCDFile(dir + "child.pcd", *pair.child);
  pair.parent->header.frame_id = "lidar_top";
  pair.child->header.frame_id = "lidar_side";
  std::ifstream reference(dir + "reference.txt");
  for (int i = 0; i < 16; ++i)
    reference >> pair.truth(i / 4, i % 4);
  std::ifstream guess(dir + "guess.txt");
  guess >> pair.guess.x >> pair.guess.y >> pair.guess.z >> pair.guess.roll >> pair.guess.pitch >> pair.guess.yaw;
  return pair;
}

// The real pairs in name order: scene 1 left and right, scene 2 left and right.
constexpr int kNoRig = -1;
constexpr int kScene1Left = 0;

enum class Source
{
  kYard,            // the simulated yard, the child at `mounting`
  kYardNoisy,       // the same with 3 cm range noise
  kSameCloud,       // the yard's parent cloud on both inputs
  kStreetChild,     // the yard's parent, a child in a street elsewhere
  kStreet,          // both sensors in the street, the child at `mounting`
  kRig,             // the real pair `rig`, from its guess
  kRigChildInYard,  // the yard's parent, the real child of pair `rig`, from that pair's guess
};

struct RunCase
{
  const char* name;
  Source source;
  Pose mounting;      // simulated truth
  Pose guess_offset;  // added to the truth (simulated) or to guess.txt (real)
  int rig;            // which real pair, in name order
  bool must_pass;
  bool light;  // also run when the heavy table is switched off
};

// Decimetres and degrees off, in changing directions.
const Pose kRough{0.15, -0.2, -0.1, 0.03, -0.03, -0.06};
const Pose kRoughOther{0.4, -0.2, 0.1, 0.03, -0.03, 0.07};
const Pose kRoughThird{-0.1, -0.2, -0.1, 0.03, -0.03, -0.06};
const Pose kNone{};

const RunCase kRunCases[] = {
    {"yard_default", Source::kYard, kDefaultMounting, kRough, kNoRig, true, true},
    {"yard_rear_left", Source::kYard, {-0.8, 0.9, 0.1, 0, 0, -0.6}, kRoughOther, kNoRig, true, false},
    {"yard_turned_side", Source::kYard, {0.5, 0.3, -0.2, 0.1, 0.05, 1.5}, kRoughThird, kNoRig, true, false},
    {"yard_rear_backwards", Source::kYard, {-2.0, 0.0, 0.2, 0, 0.1, 3.1}, kRoughOther, kNoRig, true, false},
    {"yard_pitched_right", Source::kYard, {0.0, -1.0, 0.5, -0.05, 0.3, -1.57}, kRough, kNoRig, true, false},
    {"yard_far_front", Source::kYard, {2.5, 1.0, -0.3, 0.02, -0.02, 0.0}, kRoughThird, kNoRig, true, false},
    {"yard_above_diagonal", Source::kYard, {0.3, 0.0, 0.6, 0.0, 0.0, 0.785}, kRough, kNoRig, true, false},
    {"yard_rear_right", Source::kYard, {-1.2, -0.7, 0.0, 0.05, -0.1, -2.4}, kRoughOther, kNoRig, true, false},
    {"yard_pitched_left", Source::kYard, {0.0, 0.6, -0.4, -0.1, 0.6, 1.57}, kRough, kNoRig, true, false},
    {"yard_noisy_3cm", Source::kYardNoisy, {0.5, 0.3, -0.2, 0.1, 0.05, 1.5}, kRoughThird, kNoRig, true, false},
    {"real_scene1_left", Source::kRig, {}, kNone, kScene1Left, true, false},
    {"real_scene1_right", Source::kRig, {}, kNone, 1, true, false},
    {"real_scene2_left", Source::kRig, {}, kNone, 2, true, false},
    {"real_scene2_right", Source::kRig, {}, kNone, 3, true, false},
    {"yard_guess_yaw_90", Source::kYard, kDefaultMounting, {0, 0, 0, 0, 0, M_PI / 2}, kNoRig, false, true},
    {"yard_guess_yaw_180", Source::kYard, kDefaultMounting, {0, 0, 0, 0, 0, M_PI}, kNoRig, false, false},
    {"one_lidar_on_both_inputs", Source::kSameCloud, kDefaultMounting, kNone, kNoRig, false, false},
    {"child_in_another_scene", Source::kStreetChild, kDefaultMounting, kNone, kNoRig, false, false},
    {"corridor_leaves_x_free", Source::kStreet, kDefaultMounting, {0.2, 0, 0, 0, 0, 0}, kNoRig, false, false},
    {"real_child_in_the_yard", Source::kRigChildInYard, {}, kNone, kScene1Left, false, false},
    {"real_guess_yaw_180", Source::kRig, {}, {0, 0, 0, 0, 0, M_PI}, kScene1Left, false, false},
};

bool HeavyTests()
{
  const char* heavy = std::getenv("OSTREL_HEAVY_TESTS");
  return heavy == nullptr || std::string(heavy) != "0";
}

bool NeedsRig(const RunCase& run)
{
  return run.source == Source::kRig || run.source == Source::kRigChildInYard;
}

bool Runnable(const RunCase& run)
{
  return (run.light || HeavyTests()) && (!NeedsRig(run) || HasRig(run.rig));
}

Pair MakePair(const RunCase& run)
{
  const Pose street_parent{0, 0, 1.8, 0, 0, 0};
  Pair pair;
  switch (run.source)
  {
    case Source::kYard:
      pair = YardPair(run.mounting, 1, 0.01);
      break;
    case Source::kYardNoisy:
      pair = YardPair(run.mounting, 2, 0.03);
      break;
    case Source::kSameCloud:
      pair = YardPair(run.mounting, 1, 0.01);
      pair.child = pair.parent;
      break;
    case Source::kStreetChild:
      pair = YardPair(run.mounting, 1, 0.01);
      pair.child = Scan(MakeStreet(), ostrel_sim::kChildLidar, ostrel::PoseIsometry({0, 0, 2.1, 0, 0, 0.3}), 7, 1,
                        "lidar_child", 0.01);
      break;
    case Source::kStreet:
      pair.parent =
          Scan(MakeStreet(), ostrel_sim::kParentLidar, ostrel::PoseIsometry(street_parent), 7, 0, "lidar_parent", 0.01);
      pair.child =
          Scan(MakeStreet(), ostrel_sim::kChildLidar,
               ostrel::PoseIsometry(street_parent) * ostrel::PoseIsometry(run.mounting), 7, 1, "lidar_child", 0.01);
      pair.truth = ostrel::PoseMatrix(run.mounting);
      break;
    case Source::kRig:
      return RigPair(run.rig);
    case Source::kRigChildInYard:
      pair = YardPair(kDefaultMounting, 1, 0.01);
      pair.child = RigPair(run.rig).child;
      pair.guess = RigPair(run.rig).guess;
      return pair;
  }
  pair.guess = run.mounting;
  return pair;
}

struct RunResult
{
  ostrel::PairOutcome mean;  // the outcome of count 100
  Eigen::Matrix4f truth;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// The offline command's way: the same pair 101 times, the last forming the mean.
RunResult Calibrate(const RunCase& run)
{
  const Pair pair = MakePair(run);
  ostrel::Config config;
  config.initial_guess = Offset(pair.guess, run.guess_offset);
  ostrel::Calibration calibration(config);
  RunResult result;
  while (calibration.count() <= ostrel::kRegisteredPairs)
    result.mean = calibration.AddPair(pair.parent, pair.child);
  result.truth = pair.truth;
  return result;
}

int TestThreads()
{
  const char* threads = std::getenv("OSTREL_TEST_THREADS");
  if (threads != nullptr && std::atoi(threads) > 0)
    return std::atoi(threads);
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

// Every runnable case, calibrated once on several threads, the first time any is asked for.
const std::map<std::string, RunResult>& AllRuns()
{
  static std::map<std::string, RunResult> results;
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<const RunCase*> todo;
    for (const RunCase& run : kRunCases)
      if (Runnable(run))
        todo.push_back(&run);
    std::mutex guard;
    ostrel::WorkerPool(TestThreads()).ForEachItem(static_cast<int>(todo.size()), [&](int item, int) {
      RunResult result = Calibrate(*todo[item]);
      std::lock_guard<std::mutex> lock(guard);
      results.emplace(todo[item]->name, result);
    });
  });
  return results;
}

std::string Describe(const RunResult& run)
{
  const AlignmentEvidence& e = run.mean.result->verdict.evidence;
  std::ostringstream text;
  text << "off the truth by " << 100.0 * ostrel::TranslationBetween(run.mean.estimate_T_parent_child, run.truth)
       << " cm, " << ostrel::RotationBetween(run.mean.estimate_T_parent_child, run.truth) / kDegree << " deg; observed "
       << e.observed_share << ", share " << e.inlier_share << ", likelihood " << e.ndt_likelihood << " (ratio "
       << e.likelihood_ratio << "), see-through " << e.see_through_share << ", weakest axis "
       << ostrel::AxisName(e.weakest_axis) << " " << e.axis_sharpness[e.weakest_axis] << "\n"
       << Joined(run.mean.result->verdict.reasons);
  return text.str();
}

class CalibrationVerdict : public testing::TestWithParam<RunCase>
{
};

TEST_P(CalibrationVerdict, PassesRightResultsAndFailsWrongOnes)
{
  const RunCase& run = GetParam();
  if (NeedsRig(run) && !HasRig(run.rig))
    GTEST_SKIP() << "no real pairs in " << RigsDir();
  if (!Runnable(run))
    GTEST_SKIP() << "heavy case; OSTREL_HEAVY_TESTS=0";
  const RunResult& result = AllRuns().at(run.name);
  ASSERT_TRUE(result.mean.mean_formed);
  ASSERT_TRUE(result.mean.result.has_value());
  const ostrel::Verdict& verdict = result.mean.result->verdict;
  std::cout << run.name << (verdict.pass ? " PASS, " : " FAIL, ") << Describe(result);
  EXPECT_EQ(verdict.pass, run.must_pass);
  if (run.must_pass)
  {
    // A pass must be a right result: as close as the simulated truth, or the real reference, allows.
    const bool real = run.source == Source::kRig;
    EXPECT_LT(ostrel::TranslationBetween(result.mean.estimate_T_parent_child, result.truth), real ? 0.06 : 0.02);
    EXPECT_LT(ostrel::RotationBetween(result.mean.estimate_T_parent_child, result.truth), (real ? 0.3 : 0.1) * kDegree);
  }
  else
  {
    EXPECT_FALSE(verdict.advice.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CalibrationVerdict, testing::ValuesIn(kRunCases),
                         [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// ---- the scorer on one simulated pair ----

TEST(AlignmentScorer, TellsTheTruthFromATurnAndIsTheSameOnManyThreads)
{
  const Pair pair = YardPair(kDefaultMounting, 1, 0.01);
  const ostrel::AlignmentSettings settings;
  const ostrel::AlignmentScorer scorer(pair.parent, settings);
  const Cloud::Ptr child = scorer.Prepare(*pair.child);

  std::vector<Eigen::Matrix4f, Eigen::aligned_allocator<Eigen::Matrix4f>> candidates;
  for (int turn = 0; turn < 4; ++turn)
    candidates.push_back(ostrel::PoseMatrix(Offset(kDefaultMounting, {0, 0, 0, 0, 0, turn * M_PI / 2})));
  std::vector<AlignmentEvidence> serial;
  for (const Eigen::Matrix4f& candidate : candidates)
    serial.push_back(scorer.MeasurePrepared(*child, candidate));

  std::vector<AlignmentEvidence> parallel(candidates.size());
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    workers.emplace_back([&, i] { parallel[i] = scorer.MeasurePrepared(*child, candidates[i]); });
  for (std::thread& worker : workers)
    worker.join();

  for (std::size_t i = 0; i < candidates.size(); ++i)
  {
    EXPECT_EQ(parallel[i].ndt_likelihood, serial[i].ndt_likelihood);
    EXPECT_EQ(parallel[i].inlier_share, serial[i].inlier_share);
    EXPECT_EQ(parallel[i].axis_sharpness, serial[i].axis_sharpness);
    const ostrel::Verdict verdict = ostrel::JudgeAlignment(serial[i], settings, {});
    EXPECT_EQ(verdict.pass, i == 0) << "turned by " << 90 * i << " deg:\n" << Joined(verdict.reasons);
    if (i > 0)
    {
      EXPECT_LT(ostrel::Credibility(serial[i], settings), ostrel::Credibility(serial[0], settings));
    }
  }
}

// A child slid along the flat yard still lies on the ground, but its walls
// stand where the parent's rays went through.
TEST(AlignmentScorer, ASlidChildStandsWhereTheParentSeesThrough)
{
  const Pair pair = YardPair(kDefaultMounting, 1, 0.01);
  const ostrel::AlignmentScorer scorer(pair.parent, ostrel::AlignmentSettings());
  const Cloud::Ptr child = scorer.Prepare(*pair.child);
  const AlignmentEvidence truth = scorer.MeasurePrepared(*child, pair.truth, false);
  EXPECT_LT(truth.see_through_share, 0.01);
  for (const double slide : {-2.0, 2.0})
  {
    const AlignmentEvidence slid =
        scorer.MeasurePrepared(*child, ostrel::PoseMatrix(Offset(kDefaultMounting, {0, slide, 0, 0, 0, 0})), false);
    EXPECT_GT(slid.see_through_share, truth.see_through_share + 0.02) << "slid by " << slide << " m";
    EXPECT_GT(slid.seen_points, 0);
  }
}

// A narrow parent and a 360 degree child: only the child's points in the
// parent's view tell, and they decide. Slid a metre along the parent's view,
// they stay in directions it observes and short of where it sees through, but
// on no surface it saw: that must fail.
TEST(AlignmentScorer, NarrowParentJudgesTheChildOnWhatItObserves)
{
  const ostrel::Pose narrow_mounting{1.5, 0.0, -0.5, 0.0, 0.1, 0.0};
  const ostrel_sim::Scene yard = ostrel_sim::MakeYardScene();
  const Eigen::Isometry3d T_world_roof = ostrel_sim::ToIsometry(ostrel_sim::kT_world_parent);
  const Cloud::Ptr narrow =
      Scan(yard, ostrel_sim::kNarrowLidar, T_world_roof * ostrel::PoseIsometry(narrow_mounting), 1, 0, "narrow", 0.01);
  const Cloud::Ptr roof = Scan(yard, ostrel_sim::kParentLidar, T_world_roof, 1, 1, "roof", 0.01);
  const ostrel::AlignmentSettings settings;
  const ostrel::AlignmentScorer scorer(narrow, settings);
  const Eigen::Matrix4f truth = ostrel::PoseMatrix(narrow_mounting).inverse();

  const AlignmentEvidence right = scorer.Measure(*roof, truth);
  const ostrel::Verdict right_verdict = ostrel::JudgeAlignment(right, settings, ostrel::FactsOf(*narrow, *roof));
  EXPECT_TRUE(right_verdict.pass) << Joined(right_verdict.reasons);
  EXPECT_LT(right.observed_share, 0.2);

  Eigen::Matrix4f slid = truth;
  slid(0, 3) += 1.0f;
  const AlignmentEvidence wrong = scorer.Measure(*roof, slid);
  const ostrel::Verdict wrong_verdict = ostrel::JudgeAlignment(wrong, settings, ostrel::FactsOf(*narrow, *roof));
  EXPECT_FALSE(wrong_verdict.pass);
  EXPECT_TRUE(Contains(wrong_verdict.reasons, "do not land")) << Joined(wrong_verdict.reasons);
  EXPECT_GE(wrong.observed_share, 0.05);
  EXPECT_LT(wrong.see_through_share, 0.025);
  EXPECT_LT(ostrel::Credibility(wrong, settings), ostrel::Credibility(right, settings));
}

// The schedule on a thinned pair, cheap enough for every build: the mean is
// judged, and one sensor on both inputs taints the result for good.
TEST(CalibrationSchedule, JudgesTheMeanAndRemembersOneSensorOnBothInputs)
{
  const Pair yard = YardPair(kDefaultMounting, 1, 0.01);
  Cloud::Ptr parent(new Cloud);
  ostrel::DownsampleCloud(yard.parent, *parent, 0.3);
  parent->header.frame_id = "lidar_parent";
  // The parent's own points seen from the child's mounting: a pair whose right answer is known exactly.
  Cloud::Ptr child(new Cloud);
  pcl::transformPointCloud(*parent, *child, Eigen::Matrix4f(yard.truth.inverse()));
  child->header.frame_id = "lidar_child";

  const auto calibrate = [](const Cloud::Ptr& p, const Cloud::Ptr& c) {
    ostrel::Config config;
    config.initial_guess = Offset(kDefaultMounting, kRough);
    config.voxel_size = 1.5;  // few points to register: a step costs little
    ostrel::Calibration calibration(config);
    ostrel::PairOutcome outcome;
    while (calibration.count() <= ostrel::kRegisteredPairs)
    {
      outcome = calibration.AddPair(p, c);
      EXPECT_EQ(outcome.result.has_value(), outcome.mean_formed);
    }
    return outcome;
  };
  const ostrel::PairOutcome right = calibrate(parent, child);
  ASSERT_TRUE(right.result.has_value());
  EXPECT_TRUE(right.result->verdict.pass) << Joined(right.result->verdict.reasons);
  EXPECT_LT(ostrel::TranslationBetween(right.estimate_T_parent_child, yard.truth), 0.02);

  const ostrel::PairOutcome same = calibrate(parent, parent);
  ASSERT_TRUE(same.result.has_value());
  EXPECT_FALSE(same.result->verdict.pass);
  EXPECT_TRUE(Contains(same.result->verdict.reasons, "very same points")) << Joined(same.result->verdict.reasons);
  EXPECT_TRUE(Contains(same.result->verdict.reasons, "same frame")) << Joined(same.result->verdict.reasons);
}

TEST(AlignmentScorer, ParentTooSparseForAGridFails)
{
  Cloud::Ptr parent(new Cloud);
  for (int i = 0; i < 3; ++i)
  {
    ostrel::Point point;
    point.x = static_cast<float>(i);
    parent->push_back(point);
  }
  const ostrel::AlignmentScorer scorer(parent, ostrel::AlignmentSettings());
  const AlignmentEvidence evidence = scorer.Measure(*parent, Eigen::Matrix4f::Identity());
  EXPECT_EQ(evidence.ndt_likelihood, 0.0);
  EXPECT_FALSE(ostrel::JudgeAlignment(evidence, scorer.settings(), {}).pass);
}
}  // namespace
