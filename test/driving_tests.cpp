// The rig's motion in the core: what the tracker measures on the simulator's
// sweeps, which motions the verdict refuses to trust, whole calibrations of a
// driving rig compensated with and without point times, the time offset
// between the sweeps measured from the pairs, and those times as a front end
// reads them from the messages.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "cloud_message.h"
#include "drive_path.h"
#include "lidar_model.h"
#include "ostrel/core/motion/ego_motion.h"
#include "ostrel/core/motion/time_offset.h"
#include "ostrel/core/pose.h"
#include "ostrel/core/result/result_file.h"
#include "ostrel/core/schedule/calibration.h"
#include "ostrel/core/verdict/verdict.h"
#include "ostrel/frontend/incoming_cloud.h"
#include "ostrel/ros1_cloud.h"
#include "point_cloud.h"
#include "scene.h"

namespace
{
using namespace ostrel_sim;

constexpr double kTurnSeconds = 0.1;

// The parent's sweep `frame` of the rig driving `shape` at `speed`, stamped at its start.
ostrel::Cloud::Ptr ParentSweep(const Scene& scene, PathShape shape, double speed, int frame)
{
  const double start = kTurnSeconds * frame;
  RangeNoise noise(0.01, 1, static_cast<std::uint32_t>(frame), 0);
  const Scan scan = CastSweep(
      scene, kParentLidar, [&](double s) { return WorldFromParentAt(shape, speed, frame, s); }, kTurnSeconds);
  ostrel::Cloud::Ptr cloud(new ostrel::Cloud(ReturnedPoints(scan, noise)));
  cloud->header.stamp = static_cast<std::uint64_t>(std::llround(1e6 * (1000.0 + start)));
  return cloud;
}

struct DriveCase
{
  PathShape shape;
  double speed;
  double turn_rate;  // rad/s, the path's
};

class TrackedDrive : public ::testing::TestWithParam<DriveCase>
{
};

TEST_P(TrackedDrive, SpeedAndTurnAreMeasuredAndAStillRigIsNotMoving)
{
  const DriveCase drive = GetParam();
  const Scene scene = MakeYardScene();
  ostrel::EgoMotionTracker tracker;
  EXPECT_FALSE(tracker.Track(ParentSweep(scene, drive.shape, drive.speed, 0)));
  for (int frame = 1; frame < 4; ++frame)
  {
    const std::optional<ostrel::RigMotion> motion = tracker.Track(ParentSweep(scene, drive.shape, drive.speed, frame));
    ASSERT_TRUE(motion) << "frame " << frame;
    EXPECT_NEAR(motion->interval, kTurnSeconds, 1e-6);
    // Each sweep is smeared over its turn: within a tenth is what a coarse registration gives.
    EXPECT_NEAR(motion->speed, drive.speed, 0.1 * drive.speed + 0.05) << "frame " << frame;
    EXPECT_NEAR(motion->turn_rate, drive.turn_rate, 0.1 * drive.turn_rate + 0.005) << "frame " << frame;
    EXPECT_EQ(ostrel::IsMoving(*motion), drive.speed > 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, TrackedDrive,
                         ::testing::Values(DriveCase{PathShape::kStraight, 0.0, 0.0},
                                           DriveCase{PathShape::kStraight, 5.0, 0.0},
                                           DriveCase{PathShape::kCurve, 5.0, 5.0 / kCurveRadius},
                                           DriveCase{PathShape::kCurve, 10.0, 10.0 / kCurveRadius}));

TEST(TrackedDrive, ACloudHandedInAgainOrAnEarlierStampMeasuresNothing)
{
  const Scene scene = MakeYardScene();
  ostrel::EgoMotionTracker tracker;
  const ostrel::Cloud::Ptr first = ParentSweep(scene, PathShape::kCurve, 5.0, 0);
  const ostrel::Cloud::Ptr second = ParentSweep(scene, PathShape::kCurve, 5.0, 1);
  tracker.Track(first);
  EXPECT_FALSE(tracker.Track(first));  // the same stamp: one cloud fed over and over
  EXPECT_TRUE(tracker.Track(second));
  EXPECT_FALSE(tracker.Track(first));  // back in time: a recording that starts over
  EXPECT_TRUE(tracker.Track(second));  // and measures again from there
  ostrel::Cloud::Ptr empty(new ostrel::Cloud);
  empty->header.stamp = second->header.stamp + 100000;
  EXPECT_FALSE(tracker.Track(empty));
}

// A summary of `pairs` pairs, all at this motion, the child's stamps `offset` s late.
ostrel::MotionSummary Summary(double speed, double turn_rate, double offset, int pairs = 49)
{
  ostrel::MotionSummary summary;
  ostrel::RigMotion motion;
  motion.interval = kTurnSeconds;
  motion.speed = speed;
  motion.turn_rate = turn_rate;
  for (int pair = 0; pair < pairs; ++pair)
  {
    const std::uint64_t parent_stamp = 1000000000ull + 100000ull * pair;
    AddToSummary(summary, motion, parent_stamp, parent_stamp + static_cast<std::uint64_t>(std::llround(offset * 1e6)));
  }
  return summary;
}

struct MotionCase
{
  const char* name;
  ostrel::MotionSummary summary;
  bool fails;
};

class MotionVerdict : public ::testing::TestWithParam<MotionCase>
{
};

TEST_P(MotionVerdict, FailsWhatTheMotionCouldHaveShiftedAndSaysSo)
{
  const MotionCase c = GetParam();
  ostrel::AlignmentEvidence evidence;  // an alignment that passes on its own
  evidence.child_points = 5000;
  evidence.inlier_share = 0.85;
  evidence.likelihood_ratio = 0.8;
  evidence.observed_share = 0.8;
  evidence.observed_points = 4000;
  evidence.probed = true;
  evidence.axis_sharpness.fill(0.2);
  ostrel::PairFacts facts;
  facts.motion = c.summary;
  const ostrel::Verdict verdict = ostrel::JudgeAlignment(evidence, ostrel::AlignmentSettings(), facts);
  EXPECT_EQ(verdict.pass, !c.fails) << c.name;
  const std::string reasons = verdict.reasons.empty() ? "" : verdict.reasons.front();
  EXPECT_EQ(reasons.find("the rig moved while recording") != std::string::npos, c.fails) << c.name << ": " << reasons;
  if (c.fails)
  {
    EXPECT_NE(verdict.advice.find("standing still"), std::string::npos) << verdict.advice;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MotionVerdict,
    ::testing::Values(MotionCase{"still", Summary(0.01, 0.001, 0.004), false},
                      MotionCase{"nothing measured (one cloud fed again)", Summary(0.0, 0.0, 0.0, 0), false},
                      MotionCase{"walking pace, stamps 4 ms apart", Summary(1.0, 0.0, 0.004), false},
                      MotionCase{"5 m/s straight, stamps 30 ms apart", Summary(5.0, 0.0, 0.030), true},
                      MotionCase{"5 m/s curve, stamps 30 ms apart", Summary(5.0, 1.0, 0.030), true},
                      MotionCase{"the child's stamps 30 ms early", Summary(5.0, 0.0, -0.030), true},
                      MotionCase{"turning on the spot", Summary(0.0, 1.0, 0.0), true},
                      MotionCase{"slow turn, equal stamps", Summary(0.5, 0.1, 0.0), false}));

struct AdviceCase
{
  const char* name;
  ostrel::MotionSummary motion;
  bool same_frame;
  bool auto_guess;
  const char* advice_start;
};

// A fit that failed is helped by a better start; a moving rig or one sensor on both inputs is not.
TEST(Advice, TheSearchIsAdvisedOnlyWhereABetterStartHelps)
{
  const AdviceCase cases[] = {
      {"a failed fit", Summary(0.01, 0.001, 0.004), false, false, "let the mounting be searched for"},
      {"the search ran already", Summary(0.01, 0.001, 0.004), false, true, "give a closer initial guess"},
      {"a rig driving 5 m/s", Summary(5.0, 0.0, 0.030), false, false, "record with the rig standing still"},
      {"a rig turning on the spot", Summary(0.0, 1.0, 0.0), false, false, "record with the rig standing still"},
      {"one sensor on both inputs", Summary(0.01, 0.001, 0.004), true, false, "feed the parent and the child"},
  };
  ostrel::AlignmentEvidence evidence;  // points that land nowhere
  evidence.child_points = 5000;
  evidence.observed_share = 0.8;
  evidence.observed_points = 4000;
  evidence.probed = true;
  evidence.axis_sharpness.fill(0.2);
  for (const AdviceCase& c : cases)
  {
    ostrel::PairFacts facts;
    facts.motion = c.motion;
    facts.same_frame = c.same_frame;
    ostrel::Config config;
    config.initial_guess.x = 1.0;
    config.auto_guess = c.auto_guess;
    ostrel::Verdict verdict = ostrel::JudgeAlignment(evidence, ostrel::AlignmentSettings(), facts);
    ASSERT_FALSE(verdict.pass) << c.name;
    ostrel::AdviseSearch(facts, config, verdict);
    EXPECT_EQ(verdict.advice.rfind(c.advice_start, 0), 0u) << c.name << ": " << verdict.advice;
  }
}

TEST(MotionSummary, MovingWhenMostMeasuredPairsMoved)
{
  ostrel::MotionSummary summary;
  ostrel::RigMotion still;
  ostrel::RigMotion moving;
  moving.speed = 3.0;
  AddToSummary(summary, moving, 0, 30000);
  AddToSummary(summary, still, 100000, 130000);
  AddToSummary(summary, std::nullopt, 200000, 230000);
  EXPECT_FALSE(ostrel::IsMoving(summary));  // one of two measured pairs moved
  AddToSummary(summary, moving, 300000, 330000);
  EXPECT_TRUE(ostrel::IsMoving(summary));
  EXPECT_EQ(summary.pairs, 3);
  EXPECT_NEAR(summary.speed, 2.0, 1e-9);
  EXPECT_NEAR(summary.stamp_offset, 0.030, 1e-9);  // over all four pairs, the unmeasured one too
  const ostrel::MotionShift shift = ShiftBetweenClouds(summary);
  EXPECT_NEAR(shift.translation, 2.0 * (0.030 + ostrel::kSweepSkew), 1e-9);
}
}  // namespace

namespace
{
const ostrel::Pose kTrueMounting{1.2, -0.45, 0.3, 0.03, -0.05, 0.21};
const ostrel::Pose kRoughGuess{1.4, -0.25, 0.2, 0.02, -0.04, 0.262};

struct Drive
{
  PathShape shape;
  double speed;
  double offset;  // s, the child's stamps after the parent's
  bool with_times;
};

// A whole calibration of the rig driving, as a front end that reads the clouds'
// point times would run it: the error of the result and its verdict.
struct Calibrated
{
  double error_cm;
  double error_deg;
  ostrel::Verdict verdict;
  std::optional<double> time_offset_ms;
};

Calibrated CalibrateDrive(const Drive& drive)
{
  const Scene scene = MakeYardScene();
  const Eigen::Isometry3d T_parent_child = ostrel::PoseIsometry(kTrueMounting);
  ostrel::Config config;
  config.initial_guess = kRoughGuess;
  ostrel::Calibration calibration(config);
  ostrel::PairOutcome outcome;
  for (int frame = 0; frame <= ostrel::kRegisteredPairs; ++frame)
  {
    const double start = kTurnSeconds * frame;
    const Scan parent_scan = CastSweep(
        scene, kParentLidar, [&](double s) { return WorldFromParentAt(drive.shape, drive.speed, frame, s); },
        kTurnSeconds);
    const Scan child_scan = CastSweep(
        scene, kChildLidar,
        [&](double s) { return WorldFromParentAt(drive.shape, drive.speed, frame, drive.offset + s) * T_parent_child; },
        kTurnSeconds);
    RangeNoise parent_noise(0.01, 1, static_cast<std::uint32_t>(frame), 0);
    RangeNoise child_noise(0.01, 1, static_cast<std::uint32_t>(frame), 1);
    ostrel::Cloud::Ptr parent(new ostrel::Cloud(ReturnedPoints(parent_scan, parent_noise)));
    ostrel::Cloud::Ptr child(new ostrel::Cloud(ReturnedPoints(child_scan, child_noise)));
    parent->header.stamp = static_cast<std::uint64_t>(std::llround(1e6 * (1000.0 + start)));
    child->header.stamp = static_cast<std::uint64_t>(std::llround(1e6 * (1000.0 + start + drive.offset)));
    ostrel::PairTimes times;
    if (drive.with_times)
      times = {ReturnedTimes(parent_scan), ReturnedTimes(child_scan)};
    outcome = calibration.AddPair(parent, child, times);
  }
  const Eigen::Matrix4f truth = ostrel::PoseMatrix(kTrueMounting);
  return {100.0 * ostrel::TranslationBetween(outcome.estimate_T_parent_child, truth),
          ostrel::RotationBetween(outcome.estimate_T_parent_child, truth) * 180.0 / M_PI, outcome.result->verdict,
          calibration.time_offset_ms()};
}

std::string Reasons(const ostrel::Verdict& verdict)
{
  std::string text;
  for (const std::string& reason : verdict.reasons)
    text += reason + "; ";
  return text;
}

class CompensatedDrive : public ::testing::TestWithParam<Drive>
{
};

// Deskewed with the points' times and brought to the parent's instant, a drive
// calibrates within the bars and passes.
TEST_P(CompensatedDrive, WithPointTimesCalibratesWithinTheBarsAndPasses)
{
  const Calibrated result = CalibrateDrive(GetParam());
  EXPECT_LE(result.error_cm, 2.0);
  EXPECT_LE(result.error_deg, 0.2);
  EXPECT_TRUE(result.verdict.pass) << Reasons(result.verdict);
  ASSERT_TRUE(result.time_offset_ms);
  EXPECT_NEAR(*result.time_offset_ms, 1000.0 * GetParam().offset, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Drives, CompensatedDrive,
                         ::testing::Values(Drive{PathShape::kStraight, 5.0, 0.030, true},
                                           Drive{PathShape::kCurve, 5.0, 0.030, true}));

// Without point times only the stamps' offset is compensated: what the sweeps
// leave must fail, naming the motion, unless it is within the bars.
TEST(CompensatedDrive, WithoutPointTimesNeverPassesBeyondTheBars)
{
  const Calibrated result = CalibrateDrive({PathShape::kCurve, 5.0, 0.030, false});
  if (result.verdict.pass)
  {
    EXPECT_LE(result.error_cm, 2.0);
    EXPECT_LE(result.error_deg, 0.2);
  }
  else
  {
    EXPECT_NE(Reasons(result.verdict).find("the rig moved while recording"), std::string::npos);
    EXPECT_NE(Reasons(result.verdict).find("(compensated) and unsynchronised sweeps"), std::string::npos);
  }
  EXPECT_LE(result.error_cm, 3.0);  // the stamps' 30 ms, 15 cm uncompensated, are taken out
}

TEST(CompensatedDrive, TheResultFileSaysByHowMuchTheChildWasMovedOnlyWhenItWas)
{
  ostrel::CalibrationResult result{"parent", "child", Eigen::Matrix4f::Identity(), {}, {}};
  const std::string still = ostrel::FormatResult(result);
  EXPECT_EQ(still.find("time_offset_ms"), std::string::npos);
  result.time_offset_ms = 30.0;
  const std::string compensated = ostrel::FormatResult(result);
  // The line after the spread, and nothing else of the file changed.
  const std::string line = "time_offset_ms: 30\n";
  const std::size_t at = compensated.find("\n" + line);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(compensated.substr(0, at + 1) + compensated.substr(at + 1 + line.size()), still);
  EXPECT_LT(compensated.find("  trustworthy: "), at);
  EXPECT_GT(compensated.find("verdict:"), at);
}
}  // namespace

namespace
{
// 49 pairs compensated over `lead` whose child truly started `true_lead` after
// the parent (within one interval), each estimate a few millimetres and
// hundredths of a degree off as registrations are: the rig at 5 m/s, its turn
// swinging either way over 2.4 s or held.
struct SyntheticDrive
{
  ostrel::CompensatedPairs pairs;
  ostrel::RigMotion after_last;
};

SyntheticDrive Drive(bool swinging, double lead, double true_lead)
{
  std::mt19937 random(7);
  std::normal_distribution<double> millimetres(0.0, 0.002);
  std::normal_distribution<double> hundredths_of_degree(0.0, 0.02 * M_PI / 180.0);
  std::vector<ostrel::RigMotion> motions(ostrel::kAveragedEstimates + 1);
  for (std::size_t i = 0; i < motions.size(); ++i)
  {
    const double turn_rate = swinging ? 0.35 * std::sin(2.0 * M_PI * static_cast<double>(i) / 24.0) : 0.35;
    ostrel::Pose step;
    step.x = 0.5;
    step.yaw = 0.1 * turn_rate;
    motions[i] = {0.1, 5.0, std::abs(turn_rate), ostrel::PoseMatrix(step)};
  }
  SyntheticDrive drive;
  for (std::size_t i = 0; i + 1 < motions.size(); ++i)
  {
    ostrel::Pose noise{millimetres(random),          millimetres(random),          millimetres(random),
                       hundredths_of_degree(random), hundredths_of_degree(random), hundredths_of_degree(random)};
    const Eigen::Matrix4f estimate = ostrel::MotionOver(motions[i + 1], true_lead) *
                                     ostrel::MotionOver(motions[i], lead).inverse() * ostrel::PoseMatrix(noise) *
                                     ostrel::PoseMatrix(kTrueMounting);
    drive.pairs.push_back({estimate, motions[i], lead, 0.0, 0.0});
  }
  drive.after_last = motions.back();
  return drive;
}

// A swinging turn shows the offset, and the mounting is taken at it; a held
// one never does: its shift is one more constant part of the mounting.
TEST(TimeOffsetFit, IsMeasuredWhereTheTurnSwingsAndNeverWhereItIsHeld)
{
  for (const bool swinging : {true, false})
  {
    const SyntheticDrive drive = Drive(swinging, 0.040, 0.010);
    const ostrel::TimeOffsetFit fit = ostrel::FitTimeOffset(drive.pairs, drive.after_last);
    EXPECT_EQ(fit.observable, swinging) << fit.motion_spread << " m/s, " << fit.standard_error << " s";
    if (!swinging)
      continue;
    EXPECT_NEAR(fit.lead, 0.010, 0.0005);
    EXPECT_LT(100.0 * ostrel::TranslationBetween(fit.mounting, ostrel::PoseMatrix(kTrueMounting)), 0.2);
    EXPECT_LT(ostrel::RotationBetween(fit.mounting, ostrel::PoseMatrix(kTrueMounting)) * 180.0 / M_PI, 0.02);
    EXPECT_EQ(fit.estimates.size(), drive.pairs.size());
  }
}
}  // namespace

namespace
{
// What a front end hands the calibration from the messages: the points' times,
// in the converted cloud's order, for the dense and the organized layout alike.
TEST(PointTimes, AreReadFromTheMessagesInTheConvertedOrder)
{
  const Scene scene = MakeYardScene();
  const auto moving = [](double s) { return WorldFromParentAt(PathShape::kCurve, 5.0, 0, s); };
  const Scan scan = CastSweep(scene, kChildLidar, moving, kTurnSeconds);
  RangeNoise noise(0.0, 1, 0, 0);
  const ostrel::CloudMessage dense =
      ostrel::ToCloudMessage(*MakeDenseCloud(scan, noise, "child", ros::Time(1000.0), true));
  const ostrel::CloudMessage organized =
      ostrel::ToCloudMessage(*MakeOrganizedCloud(scan, noise, "child", ros::Time(1000.0), true));
  ostrel::Cloud cloud;
  ASSERT_EQ(ostrel::ConvertIncomingCloud(organized, cloud, true), "");
  const std::vector<float> organized_times = ostrel::ReadPointTimes(organized);
  ASSERT_EQ(organized_times.size(), cloud.size());  // NaN rays too: one time a point of the cloud
  for (std::size_t i = 0; i < scan.returns.size(); ++i)
    ASSERT_EQ(organized_times[i], scan.returns[i].time) << i;
  const std::vector<float> dense_times = ostrel::ReadPointTimes(dense);
  ASSERT_EQ(dense_times.size(), dense.width);
  EXPECT_EQ(dense_times.front(), 0.0f);
  EXPECT_GT(dense_times.back(), 0.099f);
  EXPECT_TRUE(std::is_sorted(dense_times.begin(), dense_times.end()));  // column by column: firing order

  EXPECT_TRUE(
      ostrel::ReadPointTimes(ostrel::ToCloudMessage(*MakeDenseCloud(scan, noise, "child", ros::Time(1000.0)))).empty());
  ostrel::CloudMessage truncated = dense;
  truncated.data.resize(truncated.data.size() / 2);  // a message the conversion refuses is not read either
  EXPECT_TRUE(ostrel::ReadPointTimes(truncated).empty());
}
}  // namespace
