// Sparse, narrow and non-repetitive LiDARs: the simulated sensors' frames, the
// stack of frames while the rig stands still, whole calibrations with and
// without it, and the bound that keeps an answer near the guess it started from.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pcl/common/transforms.h>

#include "ostrel/core/pose.h"
#include "ostrel/core/refinement/describe_refinement.h"
#include "ostrel/core/refinement/guess_bound.h"
#include "ostrel/core/schedule/frame_stack.h"
#include "ostrel/frontend/pair_step.h"
#include "pcl_pair.h"

namespace
{
using ostrel::Cloud;

// Simulates a parent and a child LiDAR on one rig in a yard scene and checks the calibration from
// single frames up to whole runs. Frames generates a stamped pair of clouds per frame number, and
// the tests feed these to the view coverage count, to a FrameStack, or through Calibrate to a
// PairStep that runs until a mean is formed. The stack tests depend on frames being added in
// rising order, since a stack closes on the frame that fills it. The guess tests mostly skip the
// sensors and hand poses straight to GuessBound and BoundAnswer, whose outcome AddBoundToVerdict
// then turns into verdict reasons.
constexpr std::uint64_t kFirstStampUs = 1000000000;
// PCL header stamps count microseconds, so this is 0.1 s. The moving-rig test relies on it: 0.2 m
// a frame is 2 m/s only at this spacing.
constexpr std::uint64_t kFrameUs = 100000;

// Frame `frame` of a rig standing in the yard, stamped 0.1 s apart, in the sensors' frames.
struct Frames
{
  // Takes the parent model first, while SimulatedRig takes the child first. Both are the same
  // type, so a swapped pair would compile and silently exchange the sensors.
  Frames(const ostrel_sim::LidarModel& parent, const ostrel_sim::LidarModel& child, const ostrel::Pose& mounting)
    : rig(ostrel_sim::MakeYardScene(), mounting, child, parent)
  {
  }

  void Make(std::uint32_t frame, Cloud::Ptr& parent, Cloud::Ptr& child) const
  {
    // Fresh clouds for each call: a stack may still hold the pointers from earlier frames, and
    // refilling those clouds would change frames already handed in.
    parent.reset(new Cloud);
    child.reset(new Cloud);
    rig.MakeFrame(0.01, 3, frame, *parent, *child);
    parent->header.frame_id = "lidar_parent";
    child->header.frame_id = "lidar_child";
    // Both clouds get one stamp, so the pair counts as taken at the same moment. Frame 5, for
    // example, is stamped 1000500000.
    parent->header.stamp = child->header.stamp = kFirstStampUs + frame * kFrameUs;
  }

  ostrel_sim::SimulatedRig rig;
};

const ostrel::Pose kMounting{1.2, -0.45, 0.3, 0.03, -0.05, 0.21};

// The share of the cells that `frames` frames of the child fill, of those 20 frames fill.
std::vector<double> CoverageOverFrames(const ostrel_sim::LidarModel& model, int frames)
{
  const Frames rig(ostrel_sim::kParentLidar, model, kMounting);
  ostrel::ViewCoverage coverage;
  // Running totals: one coverage object sees the frames in turn, so entry i counts the cells
  // filled by frames 0 to i together.
  std::vector<std::size_t> cells;
  for (int frame = 0; frame < 20; ++frame)
  {
    Cloud::Ptr parent, child;
    rig.Make(frame, parent, child);
    coverage.Add(*child);
    cells.push_back(coverage.cells());
  }
  std::vector<double> shares;
  // `frames` may be at most 20, the number of totals collected above. With 300 cells after the
  // first frame and 600 after the twentieth, the first share is 0.5.
  for (int frame = 0; frame < frames; ++frame)
    shares.push_back(static_cast<double>(cells[frame]) / static_cast<double>(cells.back()));
  return shares;
}

TEST(NonRepetitiveLidar, FramesFillTheViewOverASecondWhileASpinningOneRepeats)
{
  const struct
  {
    const char* name;
    ostrel_sim::LidarModel model;
    // Exclusive upper limit on the share of the view that frame 0 alone may fill.
    double first_frame_at_most;
  } cases[] = {
      {"rosette", ostrel_sim::kRosetteLidar, 0.5},
      {"nodding360", ostrel_sim::kNodding360Lidar, 0.7},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    const std::vector<double> shares = CoverageOverFrames(c.model, 10);
    EXPECT_LT(shares[0], c.first_frame_at_most);
    // Two frames still leave more than a tenth of the view open, while ten frames, one second at
    // 0.1 s each, all but fill it.
    EXPECT_LT(shares[1], 0.9);
    EXPECT_GT(shares[9], 0.97);
    // Cells are only ever gained as frames are added to the same coverage, so a falling share
    // would mean that the count lost some. Starts at 1 because each share is compared with the one
    // before it.
    for (std::size_t i = 1; i < shares.size(); ++i)
      EXPECT_GE(shares[i], shares[i - 1]);
  }
  // The counterpart: a first frame that already holds over 99 % of what 20 frames fill shows that
  // the later ones add next to nothing.
  const std::vector<double> spinning = CoverageOverFrames(ostrel_sim::kChildLidar, 2);
  EXPECT_GT(spinning[0], 0.99);
}

TEST(NonRepetitiveLidar, AFrameHoldsItsPointsWithinItsViewAndNoTwoFramesAlike)
{
  // The rosette serves as parent and the nodding sensor as child, so one rig exercises both
  // patterns.
  const Frames rig(ostrel_sim::kRosetteLidar, ostrel_sim::kNodding360Lidar, kMounting);
  Cloud::Ptr parent[2], child[2];
  rig.Make(0, parent[0], child[0]);
  rig.Make(1, parent[1], child[1]);
  // The sky returns nothing: of 10,000 and 20,000 rays a frame, a share of each comes back.
  EXPECT_GT(parent[0]->size(), 5000u);
  // The limit is exclusive, so a frame in which all 10,000 rays came back would still be accepted.
  EXPECT_LT(parent[0]->size(), 10001u);
  EXPECT_GT(child[0]->size(), 5000u);
  EXPECT_LT(child[0]->size(), 20001u);
  for (const ostrel::Point& point : *parent[0])
  {
    // Angle between the ray and the sensor's x axis, the centre of a round view. A point at (10,
    // 0, 7) lies 34.99 deg off and is inside. The extra 0.01 deg in the limit absorbs rounding.
    const double off_axis = std::acos(point.x / point.getVector3fMap().norm()) * 180.0 / M_PI;
    ASSERT_LE(off_axis, 35.01);
  }
  for (const ostrel::Point& point : *child[0])
  {
    // Elevation is taken against the horizontal distance, not against x, because this view goes
    // all the way round: (3, 4, 5) and (-3, -4, 5) both come out at 45 deg.
    const double elevation = std::atan2(point.z, std::hypot(point.x, point.y)) * 180.0 / M_PI;
    ASSERT_GE(elevation, -7.01);
    ASSERT_LE(elevation, 52.01);
  }
  // The same ray index is compared across two frames. Exact inequality is enough, as a pattern
  // that repeated without noise would give equal coordinates.
  EXPECT_NE(parent[0]->front().getVector3fMap(), parent[1]->front().getVector3fMap());
  EXPECT_NE(child[0]->front().getVector3fMap(), child[1]->front().getVector3fMap());
}

// --- the stack -------------------------------------------------------------------

// Small clouds: what is stacked, not how well it registers, counts here.
Cloud::Ptr Thinned(const Cloud& cloud, std::size_t every)
{
  // Keeps the points at 0, `every`, 2 * `every` and so on, in their order: 25 points with `every`
  // at 10 leave three. `every` must be above 0, or the loop would never advance.
  Cloud::Ptr thinned(new Cloud);
  for (std::size_t i = 0; i < cloud.size(); i += every)
    thinned->push_back(cloud[i]);
  // Pushing points does not carry the header over. Without this the thinned cloud would have
  // neither the stamp nor the frame name that the stack tests look at.
  thinned->header = cloud.header;
  return thinned;
}

TEST(FrameStack, StacksTheFramesOfASensorThatFillsInAndTheLatestOfOneThatRepeats)
{
  const Frames rig(ostrel_sim::kParentLidar, ostrel_sim::kRosetteLidar, kMounting);
  ostrel::FrameStack stack(3, 1);
  // Child points handed in since the last pair came out, which is what the next stacked child must
  // hold.
  std::size_t child_points = 0;
  for (std::uint32_t frame = 0; frame < 6; ++frame)
  {
    Cloud::Ptr parent, child;
    rig.Make(frame, parent, child);
    // Replaced before it is added, so that the pointer comparison below is against the very cloud
    // the stack received, and so that the times match the thinned size.
    parent = Thinned(*parent, 10);
    child_points += child->size();
    const std::optional<ostrel::StackedPair> pair = stack.Add(parent, child, ostrel::PointTimes(parent->size(), 0.f));
    // With three frames to a stack, pairs may come only on frames 2 and 5. The other frames must
    // be held back without an answer.
    if (frame % 3 != 2)
    {
      EXPECT_FALSE(pair) << frame;
      continue;
    }
    ASSERT_TRUE(pair) << frame;
    EXPECT_EQ(pair->frames, 3);
    // The spinning parent's frames repeat: its latest frame stands for the stack.
    EXPECT_EQ(pair->parent, parent);
    // The stacked child is the plain sum of its frames: no point is dropped or merged on the way.
    EXPECT_EQ(pair->child->size(), child_points);
    // The stack carries the stamp of its last frame, not of its first.
    EXPECT_EQ(pair->child->header.stamp, child->header.stamp);
    EXPECT_EQ(pair->parent->header.frame_id, "lidar_parent");
    EXPECT_TRUE(pair->parent_times.empty());  // stood still: nothing to deskew
    // Frames 3 to 5 form a stack of their own. Without the reset, the second comparison would
    // expect the points of six frames.
    child_points = 0;
  }
  // Six frames at three to a stack make two stacked pairs, and none of them went out as a lone
  // frame.
  EXPECT_EQ(stack.stacked_pairs(), 2);
  EXPECT_EQ(stack.single_pairs(), 0);
  EXPECT_TRUE(stack.TakeWarnings().empty());
}

TEST(FrameStack, AutoStacksARosetteUntilItsViewStopsFillingInAndASpinningLidarNot)
{
  const struct
  {
    const char* name;
    ostrel_sim::LidarModel child;
    // Inclusive range for the number of frames that the automatic choice may settle on. The
    // spinning sensor has to come out at exactly 1.
    int least;
    int most;
  } cases[] = {
      {"rosette", ostrel_sim::kRosetteLidar, 4, 12},
      {"16 beams", ostrel_sim::kChildLidar, 1, 1},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    const Frames rig(ostrel_sim::kParentLidar, c.child, kMounting);
    ostrel::FrameStack stack(ostrel::kAutoFrames, 1);
    std::vector<int> frames;
    std::vector<std::string> said;
    // Forty frames suffice for three stacks even at the upper limit of 12, which takes 36. The cap
    // ends the loop if pairs fail to come.
    for (std::uint32_t frame = 0; frame < 40 && frames.size() < 3; ++frame)
    {
      Cloud::Ptr parent, child;
      rig.Make(frame, parent, child);
      const std::optional<ostrel::StackedPair> pair = stack.Add(Thinned(*parent, 20), child);
      // Collected on every frame, also on those that give no pair, so that the check for a single
      // line below covers the whole run.
      for (const std::string& line : stack.TakeInfo())
        said.push_back(line);
      if (pair)
        frames.push_back(pair->frames);
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_GE(frames[0], c.least);
    EXPECT_LE(frames[0], c.most);
    // The number found on the first stack is kept for the later ones rather than worked out anew.
    EXPECT_EQ(frames[1], frames[0]);
    EXPECT_EQ(frames[2], frames[0]);
    ASSERT_EQ(said.size(), 1u);
    // rfind with position 0 tests for a prefix. Stopping at "frame" lets the text go on as "1
    // frame" or "5 frames".
    EXPECT_EQ(said[0].rfind("accumulate_frames auto: " + std::to_string(frames[0]) + " frame", 0), 0u) << said[0];
  }
}

TEST(FrameStack, AFrameHandedInAgainIsNotStackedTwice)
{
  const Frames rig(ostrel_sim::kParentLidar, ostrel_sim::kChildLidar, kMounting);
  Cloud::Ptr parent, child;
  rig.Make(0, parent, child);
  parent = Thinned(*parent, 20);
  ostrel::FrameStack stack(5, 1);
  // The first of five frames only starts a stack, so nothing comes out yet.
  EXPECT_FALSE(stack.Add(parent, child));
  // A repeat ends the wait for more frames: the stack comes out with the one distinct frame it
  // holds. Further repeats do the same, and never count up to two.
  for (int again = 0; again < 3; ++again)
  {
    const std::optional<ostrel::StackedPair> pair = stack.Add(parent, child);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->frames, 1);
    // A frame added to itself would show here as twice the points.
    EXPECT_EQ(pair->parent->size(), parent->size());
  }
}

TEST(FrameStack, ARigThatMovesStopsTheStackingWithOneWarning)
{
  const Frames rig(ostrel_sim::kParentLidar, ostrel_sim::kChildLidar, kMounting);
  ostrel::FrameStack stack(3, 1);
  std::vector<std::string> warnings;
  // Frames 0 and 1 fill the first stack and give no pair. Frames 2 to 7 give one each, hence the
  // six entries of 1 expected at the end.
  std::vector<int> frames;
  for (std::uint32_t frame = 0; frame < 8; ++frame)
  {
    Cloud::Ptr parent, child;
    rig.Make(frame, parent, child);
    // Driving forward at 2 m/s: the scene comes 0.2 m nearer each frame.
    Cloud::Ptr moved(new Cloud);
    // Only the parent's points are shifted, by -1.0 m at frame 5 for example. The child's cloud
    // stays as the standing rig made it, so the motion has to be noticed from the parent.
    pcl::transformPointCloud(*Thinned(*parent, 8), *moved, ostrel::PoseMatrix({-0.2 * frame, 0.0, 0.0, 0.0, 0.0, 0.0}));
    moved->header = parent->header;
    // One time per point left after thinning. A pair made of a lone frame has to return as many.
    const ostrel::PointTimes times(moved->size(), 0.05f);
    const std::optional<ostrel::StackedPair> pair = stack.Add(moved, child, times, {});
    for (const std::string& warning : stack.TakeWarnings())
      warnings.push_back(warning);
    if (!pair)
      continue;
    frames.push_back(pair->frames);
    EXPECT_EQ(pair->parent_times.size(), moved->size());  // a lone frame keeps its times, for deskewing
  }
  // The first stack showed the motion: its last frame, and every one after it, is a pair alone.
  EXPECT_EQ(frames, std::vector<int>(6, 1));
  ASSERT_EQ(warnings.size(), 1u);
  // The prefix is 15 characters long, which is where substr starts below. It is asserted first
  // because stod throws when no number stands there.
  ASSERT_EQ(warnings[0].rfind("The rig moves (", 0), 0u) << warnings[0];
  EXPECT_NEAR(std::stod(warnings[0].substr(15)), 2.0, 0.2) << warnings[0];
  // The stack has given up on three frames a pair for the rest of its life, not just for the stack
  // in which the motion showed.
  EXPECT_EQ(stack.frames_per_pair(), 1);
}

TEST(FrameStack, AccumulateFramesIsAutoOrOneToFiftyFrames)
{
  EXPECT_EQ(ostrel::ParseAccumulateFrames("auto"), ostrel::kAutoFrames);
  EXPECT_EQ(ostrel::ParseAccumulateFrames("7"), 7);
  // Only the exact word or a plain whole number is read: no sign, fraction, exponent, capital or
  // leading blank. The last entry does not fit an int and must be refused rather than wrapped
  // round.
  for (const char* refused : {"", "-1", "3.5", "Auto", "1e3", " 4", "9999999999"})
    EXPECT_FALSE(ostrel::ParseAccumulateFrames(refused)) << refused;
  ostrel::Config config;
  // Both ends of the range and the automatic value are accepted, an empty text meaning no problem.
  // The next loop takes the first value past each end.
  for (const int frames : {ostrel::kAutoFrames, 1, 50})
  {
    config.accumulate_frames = frames;
    EXPECT_EQ(ostrel::FindConfigProblem(config), "");
  }
  for (const int frames : {0, 51})
  {
    config.accumulate_frames = frames;
    EXPECT_EQ(ostrel::FindConfigProblem(config),
              "Invalid parameter accumulate_frames: " + std::to_string(frames) + " (must be auto or 1 to 50)");
  }
}

// --- whole calibrations ------------------------------------------------------------

struct Finished
{
  ostrel::CalibrationResult result;
  // Both counts are read from the frame stack once the mean is formed, and stay 0 if it never is.
  int stacks = 0;
  int frames_per_stack = 0;
  std::vector<std::string> lines;
};

// Feeds frames of `rig` to a pair step until the mean is formed.
Finished Calibrate(const Frames& rig, const ostrel::Config& config)
{
  ostrel::PairStep step(config);
  Finished finished;
  // The cap turns a schedule that never finishes into a failed test instead of an endless loop.
  // Frame numbers go on rising, so each call gets a later stamp.
  for (std::uint32_t frame = 0; frame < 2000; ++frame)
  {
    Cloud::Ptr parent, child;
    rig.Make(frame, parent, child);
    // Most calls may only fill a stack. Their lines are gathered all the same, as a note can come
    // with a frame that completes nothing.
    const ostrel::PairStepResult pair = step.AddClouds(parent, child);
    for (const ostrel::UserLine& line : pair.lines)
      finished.lines.push_back(line.text);
    if (pair.outcome.result)
    {
      finished.result = *pair.outcome.result;
      finished.stacks = step.frame_stack().stacked_pairs();
      finished.frames_per_stack = step.frame_stack().stack_frames();
      return finished;
    }
  }
  // Records the failure without leaving the caller, which goes on with a default result.
  ADD_FAILURE() << "no mean formed";
  return finished;
}

double TranslationError(const Eigen::Matrix4f& estimate, const ostrel::Pose& truth)
{
  // The offset comes out in the true child frame, but its length is the plain distance between the
  // two origins, since a rotation keeps lengths. An estimate 3 cm off along x gives 0.03 whatever
  // the mounting's angles.
  return (ostrel::PoseMatrix(truth).inverse() * estimate).block<3, 1>(0, 3).norm();
}

double RotationErrorDeg(const Eigen::Matrix4f& estimate, const ostrel::Pose& truth)
{
  return ostrel::RotationBetween(estimate, ostrel::PoseMatrix(truth)) * 180.0 / M_PI;
}

TEST(AccumulatedCalibration, ANonRepetitiveLidarStackedPassesWhereOneFrameDoesNot)
{
  const struct
  {
    const char* name;
    ostrel_sim::LidarModel parent;
    ostrel_sim::LidarModel child;
    // Pose of the child in the parent, used both to build the rig and as the truth to measure
    // against.
    ostrel::Pose mounting;
  } cases[] = {
      {"rosette parent, 16-beam child",
       ostrel_sim::kRosetteLidar,
       ostrel_sim::kChildLidar,
       {-1.2, 0.45, -0.3, -0.03, 0.05, -0.21}},
      {"64-beam parent, nodding360 child", ostrel_sim::kParentLidar, ostrel_sim::kNodding360Lidar, kMounting},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    const Frames rig(c.parent, c.child, c.mounting);
    ostrel::Config config;
    // The start is searched for in both runs, so they differ only in how many frames go into a
    // pair.
    config.auto_guess = true;
    config.accumulate_frames = 1;
    const Finished single = Calibrate(rig, config);
    config.accumulate_frames = ostrel::kAutoFrames;
    const Finished stacked = Calibrate(rig, config);
    const double single_error = TranslationError(single.result.T_parent_child, c.mounting);
    const double stacked_error = TranslationError(stacked.result.T_parent_child, c.mounting);
    std::printf("%s: one frame %s %.2f cm %.3f deg; auto (%d frames) %s %.2f cm %.3f deg\n", c.name,
                single.result.verdict.pass ? "PASS" : "FAIL", 100.0 * single_error,
                RotationErrorDeg(single.result.T_parent_child, c.mounting), stacked.frames_per_stack,
                stacked.result.verdict.pass ? "PASS" : "FAIL", 100.0 * stacked_error,
                RotationErrorDeg(stacked.result.T_parent_child, c.mounting));
    EXPECT_TRUE(stacked.result.verdict.pass);
    EXPECT_LT(stacked_error, 0.01);
    EXPECT_LT(RotationErrorDeg(stacked.result.T_parent_child, c.mounting), 0.1);
    // A single frame may pass too, but then it has to be less accurate than the stack. If it
    // fails, its error does not matter.
    EXPECT_TRUE(!single.result.verdict.pass || single_error > stacked_error);
    // The mean is formed on the pair after the last registered one, so one stack more than the
    // registered pairs is used up.
    EXPECT_EQ(stacked.stacks, ostrel::kRegisteredPairs + 1);
  }
}

// --- the bound on the move from a guess ---------------------------------------------

ostrel::Config GuessedConfig(const ostrel::Pose& guess)
{
  // The tolerances keep their defaults, which the messages checked below give as 0.5 m and 5 deg.
  ostrel::Config config;
  config.initial_guess = guess;
  return config;
}

TEST(GuessBound, ARegistrationBeyondTheToleranceIsNoEstimateAndIsSaidOnce)
{
  const ostrel::Pose guess{1.0, 0.0, 0.0, 0.0, 0.0, 0.5};
  ostrel::GuessBound bound(GuessedConfig(guess));
  ASSERT_TRUE(bound.bounded());
  // Deliberately 0.1 m away from the guess, so that falling back to the previous estimate can be
  // told from falling back to the guess.
  const Eigen::Matrix4f previous = ostrel::PoseMatrix({1.1, 0.0, 0.0, 0.0, 0.0, 0.5});
  const struct
  {
    // Distances from the guess in turn: 0.46 m (0.45 along x and 0.1 along y) and 4.9 deg hold,
    // while 0.51 m, 3.2 m and 0.1 rad, which is 5.7 deg, do not.
    ostrel::Pose end;
    bool holds;
  } cases[] = {
      {{1.45, 0.1, 0.0, 0.0, 0.0, 0.5}, true},  {{1.0, 0.0, 0.0, 0.0, 0.0, 0.5 + 4.9 * M_PI / 180.0}, true},
      {{1.0, 0.0, 0.51, 0.0, 0.0, 0.5}, false}, {{4.2, 0.0, 0.0, 0.0, 0.0, 0.5}, false},
      {{1.0, 0.0, 0.0, 0.1, 0.0, 0.5}, false},
  };
  int said = 0;
  for (const auto& c : cases)
  {
    ostrel::Registration registration;
    registration.T_parent_child = ostrel::PoseMatrix(c.end);
    registration.converged = true;
    // Changes the registration in place: beyond the tolerance it is marked unconverged and its
    // transform is replaced by `previous`. The text returned is empty when there is nothing to
    // say.
    const std::string note = bound.Enforce(registration, previous, 7);
    EXPECT_EQ(registration.converged, c.holds) << c.end.x << " " << c.end.z;
    EXPECT_EQ(registration.T_parent_child, c.holds ? ostrel::PoseMatrix(c.end) : previous);
    // Three cases are refused, but only the first, at 0.51 m, may speak. The order of the cases
    // therefore matters to the expected text.
    said += note.empty() ? 0 : 1;
    if (!note.empty())
    {
      EXPECT_EQ(note.rfind("the registration of pair 7 ended 0.51 m and 0.0 deg from the guess, beyond "
                           "guess_tolerance_m 0.5 / guess_tolerance_deg 5",
                           0),
                0u)
          << note;
    }
  }
  EXPECT_EQ(said, 1);
  // Without a guess, or with the search, the search's own reach holds instead.
  EXPECT_FALSE(ostrel::GuessBound(ostrel::Config()).bounded());
  // A guess is set here as well, and the search still switches the bound off.
  ostrel::Config searched = GuessedConfig(guess);
  searched.auto_guess = true;
  EXPECT_FALSE(ostrel::GuessBound(searched).bounded());
}

TEST(GuessBound, WhatTheSceneLeavesFreeStaysAtTheGuess)
{
  const ostrel::Pose guess{1.0, -0.5, 0.2, 0.0, 0.0, 0.5};
  const ostrel::GuessBound bound(GuessedConfig(guess));
  ostrel::Refinement refinement;
  refinement.converged = true;
  refinement.axis_bound95 = {0.001, 1.0, 0.001, 0.1, 0.0001, 0.0001};  // loose along y and about x
  // Along y this lies 3 m from the guess, far beyond the tolerance. That axis is free, though, so
  // the slide is taken out before measuring, and the 0.05 m along x and 0.01 m along z that remain
  // are well within it.
  const Eigen::Matrix4f slid = ostrel::PoseMatrix({1.05, 2.5, 0.21, 0.02, 0.01, 0.52});
  const ostrel::BoundedAnswer answer = ostrel::BoundAnswer(bound, slid, slid, &refinement);
  EXPECT_EQ(answer.held_axes, (std::vector<int>{ostrel::kAlongY, ostrel::kAboutX}));
  EXPECT_FALSE(answer.refinement_outside);
  EXPECT_FLOAT_EQ(answer.T_parent_child(0, 3), 1.05f);
  EXPECT_FLOAT_EQ(answer.T_parent_child(1, 3), -0.5f);
  EXPECT_FLOAT_EQ(answer.T_parent_child(2, 3), 0.21f);
  // The turn keeps what the scene pins (about y and z) and drops its part about x.
  const Eigen::Matrix3d turn =
      ostrel::NearestRotation(answer.T_parent_child) * ostrel::NearestRotation(ostrel::PoseMatrix(guess)).transpose();
  const Eigen::AngleAxisd about(turn);
  // Rotation vector of the turn away from the guess, along the parent's axes because the guess is
  // undone on the right. Its x component is the part about the loose axis.
  const Eigen::Vector3d vector = about.angle() * about.axis();
  EXPECT_NEAR(vector.x(), 0.0, 1e-6);
  // The yaw goes from 0.5 to 0.52 rad, and those 0.02 rad about z alone clear the limit. An answer
  // that dropped the whole turn would fail here.
  EXPECT_GT(std::abs(vector.y()) + std::abs(vector.z()), 0.015);
  ostrel::Verdict verdict;
  verdict.pass = true;
  verdict.reasons_if_pinned = {"would pass, were the child pinned"};
  ostrel::AddBoundToVerdict(answer, verdict);
  EXPECT_TRUE(verdict.pass);  // the refinement's own verdict fails what the scene leaves free
  // The refinement slid 3 m along y: its bounds are of another place, and pin nothing of the answer.
  EXPECT_TRUE(answer.refined_elsewhere);
  EXPECT_TRUE(verdict.reasons_if_pinned.empty());
  // Refined within the tolerance, its bounds are the answer's: a rig that pins the child may still pass it.
  const Eigen::Matrix4f near = ostrel::PoseMatrix({1.05, -0.4, 0.21, 0.0, 0.0, 0.5});
  const ostrel::BoundedAnswer held_near = ostrel::BoundAnswer(bound, near, near, &refinement);
  EXPECT_FALSE(held_near.refined_elsewhere);
  ostrel::Verdict curable;
  curable.reasons_if_pinned = {"would pass, were the child pinned"};
  ostrel::AddBoundToVerdict(held_near, curable);
  EXPECT_EQ(curable.reasons_if_pinned.size(), 1u);
  ASSERT_EQ(verdict.reasons.size(), 1u);
  EXPECT_EQ(verdict.reasons[0],
            "the scene leaves the child free along y, about x: the answer keeps the guess there "
            "instead of sliding along it");
}

TEST(GuessBound, ARefinementBeyondTheToleranceFallsBackToTheMeanAndFails)
{
  const ostrel::Pose guess{1.0, -0.5, 0.2, 0.0, 0.0, 0.5};
  const ostrel::GuessBound bound(GuessedConfig(guess));
  ostrel::Refinement refinement;
  refinement.converged = true;
  // The mean lies 0.2 m from the guess, within the tolerance, while the refined pose passed below
  // is 0.9 m away. The fallback therefore has a usable mean to go to.
  const Eigen::Matrix4f mean = ostrel::PoseMatrix({1.2, -0.5, 0.2, 0.0, 0.0, 0.5});
  const ostrel::BoundedAnswer answer =
      ostrel::BoundAnswer(bound, ostrel::PoseMatrix({1.9, -0.5, 0.2, 0.0, 0.0, 0.5}), mean, &refinement);
  EXPECT_EQ(answer.T_parent_child, mean);
  ostrel::Verdict verdict;
  verdict.pass = true;
  verdict.reasons_if_pinned = {"would pass, were the child pinned"};
  ostrel::AddBoundToVerdict(answer, verdict);
  EXPECT_FALSE(verdict.pass);
  EXPECT_TRUE(verdict.reasons_if_pinned.empty());  // a rig that pins the child does not cure this
  ASSERT_EQ(verdict.reasons.size(), 1u);
  EXPECT_EQ(verdict.reasons[0],
            "the refined answer ended 0.90 m and 0.0 deg from the guess, beyond guess_tolerance_m "
            "0.5 / guess_tolerance_deg 5: the answer is the mean");
  // With refined pose and mean 0.9 m and 0.8 m away, neither can be used, and the guess itself is
  // the last resort.
  const ostrel::BoundedAnswer nothing_near =
      ostrel::BoundAnswer(bound, ostrel::PoseMatrix({1.9, -0.5, 0.2, 0, 0, 0.5}),
                          ostrel::PoseMatrix({1.8, -0.5, 0.2, 0, 0, 0.5}), &refinement);
  EXPECT_TRUE(nothing_near.mean_outside);
  EXPECT_EQ(nothing_near.T_parent_child, ostrel::PoseMatrix(guess));
}

// Two narrow front-facing units of one housing, turned apart so that their views share a few degrees.
TEST(GuessBound, TwoNarrowUnitsFromAGuessOffByDecimetresNeverEndBeyondItNorPassBeyondTheirBounds)
{
  const struct
  {
    const char* name;
    ostrel::Pose truth;
    ostrel::Pose guess;
    bool must_fail;  // too little shared to pin the child: it slides off the guess, which must not pass
  } cases[] = {
      {"8 deg shared, guess 0.35 m off along x",
       {0.05, -0.12, 0.0, 0.0, 0.0, 0.907},
       {0.40, -0.12, 0.0, 0.0, 0.0, 0.907},
       false},
      {"4 deg shared, guess 0.35 m off along y",
       {0.05, -0.12, 0.0, 0.0, 0.0, 0.977},
       {0.05, 0.23, 0.0, 0.0, 0.0, 0.977},
       true},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    const Frames rig(ostrel_sim::kNarrowLidar, ostrel_sim::kNarrowLidar, c.truth);
    const Finished finished = Calibrate(rig, GuessedConfig(c.guess));
    const Eigen::Matrix4f& answer = finished.result.T_parent_child;
    const Eigen::Matrix4f guess = ostrel::PoseMatrix(c.guess);
    std::printf("%s: %s, %.2f m and %.2f deg from the guess, %.2f cm from the truth\n", c.name,
                finished.result.verdict.pass ? "PASS" : "FAIL", ostrel::TranslationBetween(guess, answer),
                ostrel::RotationBetween(guess, answer) * 180.0 / M_PI, 100.0 * TranslationError(answer, c.truth));
    // The small margin covers rounding in the single-precision matrices for an answer that sits
    // right at the tolerance.
    EXPECT_LE(ostrel::TranslationBetween(guess, answer), 0.5 + 1e-6);
    EXPECT_LE(ostrel::RotationBetween(guess, answer), 5.0 * M_PI / 180.0 + 1e-6);
    const auto beyond = std::count_if(finished.lines.begin(), finished.lines.end(), [](const std::string& line) {
      return line.find("beyond guess_tolerance_m") != std::string::npos;
    });
    // Counted over the lines of the whole run, from the first frame to the mean.
    EXPECT_EQ(beyond, c.must_fail ? 1 : 0);  // a slide is said once, however often it comes
    EXPECT_EQ(finished.result.verdict.pass, !c.must_fail);
    // The error bounds are a promise of a passing answer only, so a failed run is not held to
    // them.
    if (!finished.result.verdict.pass)
      continue;
    ASSERT_TRUE(finished.result.refinement);
    // Bounds of 95 %: twice them is beyond what the evidence allows.
    const std::array<double, 6>& bound = finished.result.refinement->bound95;
    // Difference along the parent's axes, matching the order x, y, z of the first three bounds.
    const Eigen::Vector3f off = answer.block<3, 1>(0, 3) - ostrel::PoseMatrix(c.truth).block<3, 1>(0, 3);
    for (int axis = 0; axis < 3; ++axis)
      EXPECT_LE(std::abs(off[axis]), 2.0 * bound[axis]) << ostrel::BoundAxisName(axis);
    // The error is a single angle about some axis, so it is held against the largest of the three
    // angular bounds. It is turned back into radians for that: a largest bound of 0.002 rad allows
    // 0.004 rad.
    EXPECT_LE(RotationErrorDeg(answer, c.truth) * M_PI / 180.0,
              2.0 * std::max({bound[ostrel::kBoundRoll], bound[ostrel::kBoundPitch], bound[ostrel::kBoundYaw]}));
  }
}
}  // namespace
