// The calibration core on its own, without a master: the schedule that every
// front end runs, the pose convention and the configuration checks.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <pcl/common/transforms.h>

#include "ostrel/core/calibration.h"
#include "ostrel/core/config.h"
#include "ostrel/core/pose.h"

namespace
{
using ostrel::Cloud;

// Ground and three walls facing different ways, 0.25 m apart: NDT is constrained in every direction.
Cloud::Ptr BoxCorner()
{
  Cloud::Ptr cloud(new Cloud);
  auto add = [&cloud](float x, float y, float z) {
    ostrel::Point point;
    point.x = x;
    point.y = y;
    point.z = z;
    point.intensity = 1.0f;
    cloud->push_back(point);
  };
  for (float u = -6.0f; u <= 6.0f; u += 0.25f)
  {
    for (float v = 0.0f; v <= 3.0f; v += 0.25f)
    {
      add(u, 6.0f, v);          // wall ahead
      add(-6.0f, u, v);         // wall to the left
      add(u, u * 0.5f - 4, v);  // slanted wall
    }
    for (float v = -6.0f; v <= 6.0f; v += 0.25f)
      add(u, v, -1.5f);  // ground
  }
  return cloud;
}

Cloud::Ptr Moved(const Cloud& cloud, const Eigen::Matrix4f& transform)
{
  Cloud::Ptr moved(new Cloud);
  pcl::transformPointCloud(cloud, *moved, transform);
  return moved;
}

struct ScheduleRun
{
  std::vector<ostrel::PairOutcome, Eigen::aligned_allocator<ostrel::PairOutcome>> outcomes;
};

ScheduleRun RunSchedule(const ostrel::Config& config, int pairs)
{
  const Cloud::Ptr parent = BoxCorner();
  // The child sees the same corner from 0.3 m to the side and a little turned.
  const Eigen::Matrix4f T_parent_child = ostrel::PoseMatrix({0.3, -0.2, 0.1, 0.0, 0.0, 0.05});
  const Cloud::Ptr child = Moved(*parent, T_parent_child.inverse());
  ostrel::Calibration calibration(config);
  ScheduleRun run;
  for (int i = 0; i < pairs; ++i)
    run.outcomes.push_back(calibration.AddPair(parent, child));
  return run;
}
}  // namespace

TEST(Schedule, CountsRegistersAveragesAndAppliesTheMean)
{
  ostrel::Config config;
  config.voxel_size = 0.5;
  config.initial_guess = {0.1, 0.0, 0.0, 0.0, 0.0, 0.0};
  const ScheduleRun run = RunSchedule(config, 103);
  Eigen::Matrix4f sum = Eigen::Matrix4f::Zero();
  for (int count = 0; count < 103; ++count)
  {
    const ostrel::PairOutcome& outcome = run.outcomes[count];
    EXPECT_EQ(outcome.count, count);
    EXPECT_EQ(outcome.registered, count < 100) << count;
    EXPECT_EQ(outcome.mean_formed, count == 100) << count;
    if (outcome.registered)
    {
      EXPECT_EQ(outcome.T_parent_child, outcome.registration.transform) << count;
    }
    if (count >= 51 && count <= 99)
      sum += outcome.T_parent_child;
  }
  // The element-wise mean of counts 51-99, summed and divided in single precision.
  const Eigen::Matrix4f mean = sum / 49.0f;
  EXPECT_EQ(run.outcomes[100].T_parent_child, mean);
  EXPECT_EQ(mean.row(3), Eigen::RowVector4f(0, 0, 0, 1));
  EXPECT_EQ(run.outcomes[101].T_parent_child, mean);
  EXPECT_EQ(run.outcomes[102].T_parent_child, mean);
  // And the mean is where the child really is.
  const Eigen::Matrix4f truth = ostrel::PoseMatrix({0.3, -0.2, 0.1, 0.0, 0.0, 0.05});
  EXPECT_LT(ostrel::TranslationBetween(mean, truth), 0.01);
  EXPECT_LT(ostrel::RotationBetween(mean, truth), 0.2 * M_PI / 180.0);
}

TEST(Schedule, FirstRunStartsFromTheGuessAndEachLaterOneFromThePreviousEstimate)
{
  // One NDT iteration a pair, each capped at the step size: a run can only end near where it started.
  ostrel::Config config;
  config.voxel_size = 0.5;
  config.ndt_iterations = 1;
  config.ndt_step_size = 0.05;
  config.initial_guess = {1.3, -0.2, 0.1, 0.0, 0.0, 0.05};
  const ScheduleRun run = RunSchedule(config, 4);
  const Eigen::Matrix4f guess = ostrel::PoseMatrix(config.initial_guess);
  EXPECT_LE(ostrel::TranslationBetween(run.outcomes[0].T_parent_child, guess), 0.05 + 1e-4);
  EXPECT_GT(ostrel::TranslationBetween(run.outcomes[0].T_parent_child, guess), 0.0);
  for (int count = 1; count < 4; ++count)
    EXPECT_LE(ostrel::TranslationBetween(run.outcomes[count].T_parent_child, run.outcomes[count - 1].T_parent_child),
              0.05 + 1e-4)
        << count;
  // 1 m from where the chain started: it walks towards the truth, 5 cm at a time.
  EXPECT_LT(run.outcomes[3].T_parent_child(0, 3), run.outcomes[0].T_parent_child(0, 3));
}

TEST(Pose, MatrixAndBackOnTheBranchUsersExpect)
{
  struct Case
  {
    ostrel::Pose given;
    ostrel::Pose expected;  // |pitch| <= 90 deg, roll and yaw within +-180 deg
  };
  const double pi = M_PI;
  const Case cases[] = {
      {{1, 2, 3, 0.1, -0.2, 0.3}, {1, 2, 3, 0.1, -0.2, 0.3}},
      {{0, 0, 0, 0, 0, -0.6}, {0, 0, 0, 0, 0, -0.6}},
      {{0, 0, 0, pi, 0, 0}, {0, 0, 0, pi, 0, 0}},  // upside down
      {{0, 0, 0, -0.07, 0.79, 1.6}, {0, 0, 0, -0.07, 0.79, 1.6}},  // a side LiDAR pitched at the ground
      // The far branch of the same rotation comes back on the near one.
      {{0, 0, 0, 0.1 - pi, pi - 0.2, 0.3 - pi}, {0, 0, 0, 0.1, 0.2, 0.3}},
  };
  for (const Case& c : cases)
  {
    const ostrel::Pose pose = ostrel::PoseOf(ostrel::PoseMatrix(c.given));
    EXPECT_NEAR(pose.x, c.expected.x, 1e-6);
    EXPECT_NEAR(pose.y, c.expected.y, 1e-6);
    EXPECT_NEAR(pose.z, c.expected.z, 1e-6);
    EXPECT_NEAR(std::remainder(pose.roll - c.expected.roll, 2 * pi), 0.0, 1e-5) << c.given.roll;
    EXPECT_NEAR(pose.pitch, c.expected.pitch, 1e-5) << c.given.pitch;
    EXPECT_NEAR(std::remainder(pose.yaw - c.expected.yaw, 2 * pi), 0.0, 1e-5) << c.given.yaw;
    EXPECT_LE(std::abs(pose.pitch), pi / 2);
  }
}

TEST(Config, RefusesWhatTheCalibrationCannotWorkWith)
{
  struct Case
  {
    void (*change)(ostrel::Config&);
    const char* problem;
  };
  const Case cases[] = {
      {[](ostrel::Config&) {}, ""},
      {[](ostrel::Config& c) { c.voxel_size = 0.0; }, "Invalid parameter voxel_size: 0 (must be a finite number above 0)"},
      {[](ostrel::Config& c) { c.ndt_epsilon = -0.5; }, ""},
      {[](ostrel::Config& c) { c.initial_guess.yaw = NAN; }, "Invalid parameter yaw: nan (must be a finite number)"},
      {[](ostrel::Config& c) { c.ndt_iterations = 0; }, "Invalid parameter ndt_iterations: 0 (must be at least 1)"},
      {[](ostrel::Config& c) { c.ndt_threads = -1; },
       "Invalid parameter ndt_threads: -1 (must be 0 for all cores, or more)"},
  };
  for (const Case& c : cases)
  {
    ostrel::Config config;
    c.change(config);
    EXPECT_EQ(ostrel::FindConfigProblem(config), c.problem);
  }
}

// A roof LiDAR's sweep reaches 130 m every way: at 0.1 m its box holds more
// voxels than PCL's grid can number, which hands such a cloud back unthinned.
TEST(Downsample, ThinsACloudTooWideForOneGrid)
{
  Cloud::Ptr wide(new Cloud);
  const Eigen::Vector3f corners[] = {{-130.0f, -120.0f, -5.0f}, {129.0f, 127.0f, 40.0f}};
  for (const Eigen::Vector3f& corner : corners)
    for (int i = 0; i < 20; ++i)
      for (int j = 0; j < 20; ++j)
      {
        ostrel::Point point;
        point.getVector3fMap() = corner + Eigen::Vector3f(0.025f * i, 0.025f * j, 0.0f);
        point.intensity = 1.0f;
        wide->push_back(point);
      }
  ostrel::Point nowhere;
  nowhere.x = nowhere.y = nowhere.z = NAN;
  wide->push_back(nowhere);
  wide->is_dense = false;
  wide->header.frame_id = "roof";

  Cloud thinned;
  ostrel::DownsampleCloud(wide, thinned, 0.1);
  // Each corner's 0.5 m square falls into 5 x 5 voxels (or 6 x 6 where it
  // straddles boundaries): nothing like the 800 points that came in.
  EXPECT_GE(thinned.size(), 2u * 25u);
  EXPECT_LE(thinned.size(), 2u * 36u);
  EXPECT_EQ(thinned.header.frame_id, "roof");
  for (const ostrel::Point& point : thinned)
    EXPECT_TRUE(std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z));

  // The two corners thinned apart give the same voxels.
  for (const Eigen::Vector3f& corner : corners)
  {
    Cloud::Ptr one(new Cloud);
    for (const ostrel::Point& point : *wide)
      if ((point.getVector3fMap() - corner).norm() < 1.0f)
        one->push_back(point);
    Cloud alone;
    ostrel::DownsampleCloud(one, alone, 0.1);
    const auto near_corner = [&](const ostrel::Point& point) { return (point.getVector3fMap() - corner).norm() < 1.0f; };
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(thinned.begin(), thinned.end(), near_corner)), alone.size());
  }
}
