// The calibration core on its own, without a master: the schedule that every
// front end runs, the pose convention, the configuration checks and the
// threads the registration and the search share out their work on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pcl/common/transforms.h>

#include "ostrel/core/bounds.h"
#include "ostrel/core/config.h"
#include "ostrel/core/pose.h"
#include "ostrel/core/registration/worker_pool.h"
#include "ostrel/core/result/publishing.h"
#include "ostrel/core/result/result_file.h"
#include "ostrel/core/schedule/calibration.h"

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
      EXPECT_EQ(outcome.estimate_T_parent_child, outcome.registration.T_parent_child) << count;
    }
    if (count >= 51 && count <= 99)
      sum += outcome.estimate_T_parent_child;
  }
  // The element-wise mean of counts 51-99, summed and divided in single precision.
  const Eigen::Matrix4f mean = sum / 49.0f;
  EXPECT_EQ(run.outcomes[100].estimate_T_parent_child, mean);
  EXPECT_EQ(mean.row(3), Eigen::RowVector4f(0, 0, 0, 1));
  EXPECT_EQ(run.outcomes[101].estimate_T_parent_child, mean);
  EXPECT_EQ(run.outcomes[102].estimate_T_parent_child, mean);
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
  EXPECT_LE(ostrel::TranslationBetween(run.outcomes[0].estimate_T_parent_child, guess), 0.05 + 1e-4);
  EXPECT_GT(ostrel::TranslationBetween(run.outcomes[0].estimate_T_parent_child, guess), 0.0);
  for (int count = 1; count < 4; ++count)
    EXPECT_LE(ostrel::TranslationBetween(run.outcomes[count].estimate_T_parent_child,
                                         run.outcomes[count - 1].estimate_T_parent_child),
              0.05 + 1e-4)
        << count;
  // 1 m from where the chain started: it walks towards the truth, 5 cm at a time.
  EXPECT_LT(run.outcomes[3].estimate_T_parent_child(0, 3), run.outcomes[0].estimate_T_parent_child(0, 3));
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
      {{0, 0, 0, pi, 0, 0}, {0, 0, 0, pi, 0, 0}},                  // upside down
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

// The three numbers of attribute `name` in an XML line, e.g. rpy="0.1 0.2 0.3".
Eigen::Vector3d XmlTriple(const std::string& xml, const std::string& name)
{
  const std::size_t at = xml.find(" " + name + "=\"");
  EXPECT_NE(at, std::string::npos) << xml;
  std::istringstream in(xml.substr(at + name.size() + 3));
  Eigen::Vector3d values = Eigen::Vector3d::Constant(std::nan(""));
  in >> values.x() >> values.y() >> values.z();
  return values;
}

TEST(Publishing, UrdfJointGivesBackTheTransform)
{
  const double pi = M_PI;
  const ostrel::Pose poses[] = {
      {1.2, -0.4, 0.3, 0.02, -0.03, 0.2},
      {0, 0.57, -0.4, -0.07, 0.79, 1.6},  // a side LiDAR pitched at the ground
      {-3.2, 0, 0.1, pi, 0, 3.1},         // upside down, facing backwards
      {0, 0, 0, 0.3, pi / 2, -0.5},       // pitch at 90 deg: only roll - yaw is defined
  };
  for (const ostrel::Pose& pose : poses)
  {
    const Eigen::Matrix4f transform = ostrel::PoseMatrix(pose);
    const std::string joint = ostrel::UrdfJoint(transform, "base_link", "lidar_rear");
    const Eigen::Vector3d xyz = XmlTriple(joint, "xyz");
    const Eigen::Vector3d rpy = XmlTriple(joint, "rpy");
    const Eigen::Matrix4f back = ostrel::PoseMatrix({xyz.x(), xyz.y(), xyz.z(), rpy.x(), rpy.y(), rpy.z()});
    EXPECT_LT(ostrel::TranslationBetween(transform, back), 1e-6) << joint;
    EXPECT_LT(ostrel::RotationBetween(transform, back), 1e-6) << joint;
  }
  // URDF turns about fixed axes, X first: rpy (90, 0, 90 deg) takes the child's x to the parent's y
  // and the child's y to the parent's z.
  Eigen::Matrix4f turned = Eigen::Matrix4f::Identity();
  turned.block<3, 3>(0, 0) << 0, 0, 1, 1, 0, 0, 0, 1, 0;
  const Eigen::Vector3d rpy = XmlTriple(ostrel::UrdfJoint(turned, "a", "b"), "rpy");
  EXPECT_TRUE(rpy.isApprox(Eigen::Vector3d(pi / 2, 0, pi / 2), 1e-6)) << rpy.transpose();
}

TEST(Publishing, CommandsForEachRosAndOddFrameNames)
{
  Eigen::Matrix4f transform = Eigen::Matrix4f::Identity();
  transform.block<3, 3>(0, 0) << 0, -1, 0, 1, 0, 0, 0, 0, 1;  // a quarter turn about Z, exactly
  transform.block<3, 1>(0, 3) << 1.5f, -0.25f, 0.125f;
  EXPECT_EQ(ostrel::Ros1StaticTransformCommand(transform, "base_link", "lidar_rear"),
            "rosrun ostrel static_transform_publisher 1.5 -0.25 0.125 0 0 0.707106781 0.707106781 "
            "base_link lidar_rear");
  EXPECT_EQ(ostrel::Ros2StaticTransformCommand(transform, "base_link", "lidar_rear"),
            "ros2 run tf2_ros static_transform_publisher --x 1.5 --y -0.25 --z 0.125 --qx 0 --qy 0 "
            "--qz 0.707106781 --qw 0.707106781 --frame-id base_link --child-frame-id lidar_rear");
  EXPECT_EQ(ostrel::UrdfJoint(transform, "base_link", "lidar_rear"),
            "<joint name=\"lidar_rear_joint\" type=\"fixed\"><parent link=\"base_link\"/><child link=\"lidar_rear\"/>"
            "<origin xyz=\"1.5 -0.25 0.125\" rpy=\"0 0 1.57079633\"/></joint>");

  // Frame ids come from whoever publishes the clouds: each stays one shell word and runs nothing.
  const std::string parent = "base link";
  const std::string child = "rear';touch x;'\"<&>";
  const std::string quoted_child = "'rear'\\'';touch x;'\\''\"<&>'";
  const std::string ros2 = ostrel::Ros2StaticTransformCommand(transform, parent, child);
  EXPECT_NE(ros2.find("--frame-id 'base link' --child-frame-id " + quoted_child), std::string::npos) << ros2;
  EXPECT_NE(ostrel::Ros1StaticTransformCommand(transform, parent, child).find(" 'base link' " + quoted_child),
            std::string::npos);
  const std::string launch = ostrel::Ros2LaunchNode(transform, parent, child);
  EXPECT_EQ(launch.find("<node pkg=\"tf2_ros\" exec=\"static_transform_publisher\" "
                        "name=\"rear__touch_x_______static_tf\" args=\"--x 1.5 "),
            0u)
      << launch;
  EXPECT_NE(launch.find("--child-frame-id 'rear'\\'';touch x;'\\''&quot;&lt;&amp;&gt;'\"/>"), std::string::npos)
      << launch;
  EXPECT_NE(ostrel::UrdfJoint(transform, parent, child).find("<child link=\"rear';touch x;'&quot;&lt;&amp;&gt;\"/>"),
            std::string::npos);
}

TEST(Publishing, FramesLaunchFilesWouldSubstituteGetOnlyTheCommands)
{
  // "$(command ...)" in a ROS 2 launch file runs a program; "$(env ...)" in roslaunch reads the environment.
  for (const std::pair<std::string, std::string>& frames :
       std::vector<std::pair<std::string, std::string>>{{"top", "$(command touch x)"}, {"${top}", "rear"}})
  {
    const std::string text = ostrel::FormatResult({frames.first, frames.second, Eigen::Matrix4f::Identity(), {}, {}});
    const std::string odd = frames.first[0] == '$' ? frames.first : frames.second;
    EXPECT_NE(text.find("# frame '" + odd +
                        "' holds '$', which launch files and xacro would take for a "
                        "substitution: no launch or URDF line for it; the commands below publish it as it is\n"
                        "launch: ~\nros1_command: \"rosrun ostrel static_transform_publisher 0 0 0 0 0 0 1 "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nros2_launch: ~\nurdf_joint: ~\n"), std::string::npos) << text;
  }
  const std::string plain = ostrel::FormatResult({"top", "rear", Eigen::Matrix4f::Identity(), {}, {}});
  EXPECT_EQ(plain.find(": ~"), std::string::npos);
  EXPECT_NE(plain.find("launch: \"<node pkg=\\\"ostrel\\\" type=\\\"static_transform_publisher\\\" "
                       "name=\\\"rear_static_tf\\\" args=\\\"0 0 0 0 0 0 1 top rear\\\"/>\"\n"),
            std::string::npos)
      << plain;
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
      {[](ostrel::Config& c) { c.voxel_size = 0.0; },
       "Invalid parameter voxel_size: 0 (must be a finite number above 0)"},
      // Below 1e-12 NDT never stops before its cap; a negative epsilon ran twenty times slower.
      {[](ostrel::Config& c) { c.ndt_epsilon = -0.5; },
       "Invalid parameter ndt_epsilon: -0.5 (must be between 1e-12 and 1 m^2)"},
      {[](ostrel::Config& c) { c.ndt_epsilon = 1e-300; },
       "Invalid parameter ndt_epsilon: 1e-300 (must be between 1e-12 and 1 m^2)"},
      {[](ostrel::Config& c) { c.ndt_epsilon = 1e-12; }, ""},
      // Finite, but beyond float range once moved or squared.
      {[](ostrel::Config& c) { c.initial_guess.x = 1e300; },
       "Invalid parameter x: 1e+300 (must be between -1000 and 1000 m)"},
      {[](ostrel::Config& c) { c.initial_guess.z = -1000.0; }, ""},
      {[](ostrel::Config& c) { c.initial_guess.roll = 1e308; },
       "Invalid parameter roll: 1e+308 (must be between -1000 and 1000 rad)"},
      {[](ostrel::Config& c) { c.initial_guess.pitch = 90.0; }, ""},  // degrees by mistake: warned, not refused
      {[](ostrel::Config& c) { c.voxel_size = 1e-300; },
       "Invalid parameter voxel_size: 1e-300 (must be between 0.01 and 100 m)"},
      {[](ostrel::Config& c) { c.ndt_resolution = 1e308; },
       "Invalid parameter ndt_resolution: 1e+308 (must be between 0.01 and 100 m)"},
      {[](ostrel::Config& c) { c.ndt_step_size = -1.0; },
       "Invalid parameter ndt_step_size: -1 (must be a finite number above 0)"},
      {[](ostrel::Config& c) { c.ndt_step_size = 1e-300; },
       "Invalid parameter ndt_step_size: 1e-300 (must be between 1e-06 and 100 m)"},
      {[](ostrel::Config& c) { c.max_sensor_distance = 1e300; },
       "Invalid parameter max_sensor_distance: 1e+300 (must be between 0 and 1000 m)"},
      {[](ostrel::Config& c) { c.initial_guess.yaw = NAN; }, "Invalid parameter yaw: nan (must be a finite number)"},
      {[](ostrel::Config& c) { c.ndt_iterations = 0; }, "Invalid parameter ndt_iterations: 0 (must be at least 1)"},
      {[](ostrel::Config& c) { c.ndt_threads = -1; },
       "Invalid parameter ndt_threads: -1 (must be 0 for all cores, or more)"},
      {[](ostrel::Config& c) { c.search_threads = -2; },
       "Invalid parameter search_threads: -2 (must be 0 for all cores, or more)"},
      {[](ostrel::Config& c) { c.accumulate_frames = 51; },
       "Invalid parameter accumulate_frames: 51 (must be auto or 1 to 50)"},
      {[](ostrel::Config& c) { c.guess_tolerance_deg = 181.0; },
       "Invalid parameter guess_tolerance_deg: 181 (must be between 0 and 180 deg)"},
      {[](ostrel::Config& c) { c.time_offset_ms = -1e6; },
       "Invalid parameter time_offset_ms: -1e+06 (must be between -1000 and 1000 ms)"},
      // Several wrong values: the numbers in their order, then the whole numbers in theirs.
      {[](ostrel::Config& c) {
         c.ndt_threads = -1;
         c.accumulate_frames = 0;
         c.search_threads = -1;
         c.ndt_iterations = 0;
         c.guess_tolerance_deg = 0.0;
         c.guess_tolerance_m = 0.0;
         c.time_offset_ms = 1e9;
         c.max_sensor_distance = 0.0;
         c.initial_guess.yaw = 1e9;
         c.initial_guess.x = 1e9;
         c.ndt_resolution = 0.0;
         c.ndt_step_size = 0.0;
         c.ndt_epsilon = 0.0;
         c.voxel_size = 0.0;
       },
       "Invalid parameter voxel_size: 0 (must be a finite number above 0)"},
      {[](ostrel::Config& c) {
         c.ndt_resolution = 0.0;
         c.ndt_step_size = 0.0;
         c.ndt_epsilon = 0.0;
       },
       "Invalid parameter ndt_epsilon: 0 (must be between 1e-12 and 1 m^2)"},
      {[](ostrel::Config& c) {
         c.ndt_resolution = 0.0;
         c.ndt_step_size = 0.0;
       },
       "Invalid parameter ndt_step_size: 0 (must be a finite number above 0)"},
      {[](ostrel::Config& c) {
         c.ndt_iterations = 0;
         c.initial_guess.yaw = 1e9;
         c.initial_guess.x = 1e9;
         c.ndt_resolution = 0.0;
       },
       "Invalid parameter ndt_resolution: 0 (must be a finite number above 0)"},
      {[](ostrel::Config& c) {
         c.ndt_iterations = 0;
         c.max_sensor_distance = 0.0;
         c.initial_guess.yaw = 1e9;
         c.initial_guess.z = 1e9;
       },
       "Invalid parameter z: 1e+09 (must be between -1000 and 1000 m)"},
      {[](ostrel::Config& c) {
         c.ndt_iterations = 0;
         c.max_sensor_distance = 0.0;
         c.initial_guess.yaw = 1e9;
       },
       "Invalid parameter yaw: 1e+09 (must be between -1000 and 1000 rad)"},
      {[](ostrel::Config& c) {
         c.ndt_iterations = 0;
         c.guess_tolerance_m = 0.0;
         c.time_offset_ms = 1e9;
         c.max_sensor_distance = 0.0;
       },
       "Invalid parameter max_sensor_distance: 0 (must be a finite number above 0)"},
      {[](ostrel::Config& c) {
         c.ndt_iterations = 0;
         c.guess_tolerance_deg = 0.0;
         c.guess_tolerance_m = 0.0;
         c.time_offset_ms = 1e9;
       },
       "Invalid parameter time_offset_ms: 1e+09 (must be between -1000 and 1000 ms)"},
      {[](ostrel::Config& c) {
         c.ndt_iterations = 0;
         c.guess_tolerance_deg = 0.0;
         c.guess_tolerance_m = 0.0;
       },
       "Invalid parameter guess_tolerance_m: 0 (must be a finite number above 0)"},
      {[](ostrel::Config& c) {
         c.ndt_threads = -1;
         c.ndt_iterations = 0;
         c.guess_tolerance_deg = 0.0;
       },
       "Invalid parameter guess_tolerance_deg: 0 (must be a finite number above 0)"},
      {[](ostrel::Config& c) {
         c.ndt_threads = -1;
         c.accumulate_frames = 0;
         c.search_threads = -1;
         c.ndt_iterations = 0;
       },
       "Invalid parameter ndt_iterations: 0 (must be at least 1)"},
      {[](ostrel::Config& c) {
         c.ndt_threads = -1;
         c.accumulate_frames = 0;
         c.search_threads = -1;
       },
       "Invalid parameter search_threads: -1 (must be 0 for all cores, or more)"},
      {[](ostrel::Config& c) {
         c.ndt_threads = -1;
         c.accumulate_frames = 0;
       },
       "Invalid parameter accumulate_frames: 0 (must be auto or 1 to 50)"},
  };
  for (const Case& c : cases)
  {
    ostrel::Config config;
    c.change(config);
    EXPECT_EQ(ostrel::FindConfigProblem(config), c.problem);
  }
}

TEST(WorkerPool, RunsEveryItemOnceOnAnyThreadCount)
{
  for (const int threads : {1, 2, 5})
  {
    ostrel::WorkerPool pool(threads);
    EXPECT_EQ(pool.size(), threads);
    // Twice, so that the second round runs on threads that waited through the first.
    for (int round = 0; round < 2; ++round)
    {
      const int items = 97;
      std::vector<std::atomic<int>> runs(items);
      std::vector<std::atomic<int>> worker_of(items);
      pool.ForEachItem(items, [&](int item, int worker) {
        ++runs[item];
        worker_of[item] = worker;
      });
      for (int item = 0; item < items; ++item)
      {
        EXPECT_EQ(runs[item], 1) << threads << " threads, item " << item;
        EXPECT_GE(worker_of[item], 0);
        EXPECT_LT(worker_of[item], threads);
      }
    }
  }
}

// Work side by side, and work within work, shares the process's threads: none
// waits for a thread that is busy elsewhere, each worker number is held by one
// thread at a time, and an item's exception reaches its caller.
TEST(WorkerPool, PoolsSideBySideAndWithinEachOtherFinish)
{
  const int outer_items = 6;
  const int inner_items = 40;
  std::vector<std::atomic<int>> runs(outer_items * inner_items);
  ostrel::WorkerPool(3).ForEachItem(outer_items, [&](int outer, int) {
    std::vector<std::atomic<int>> holders(4);
    ostrel::WorkerPool(4).ForEachItem(inner_items, [&](int inner, int worker) {
      EXPECT_EQ(holders[worker]++, 0) << "worker " << worker << " held by two threads at once";
      ++runs[outer * inner_items + inner];
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --holders[worker];
    });
  });
  for (std::size_t i = 0; i < runs.size(); ++i)
    EXPECT_EQ(runs[i], 1) << "item " << i;

  std::atomic<int> ran(0);
  EXPECT_THROW(ostrel::WorkerPool(4).ForEachItem(200,
                                                 [&](int item, int) {
                                                   ++ran;
                                                   if (item == 7)
                                                     throw std::runtime_error("item 7");
                                                 }),
               std::runtime_error);
  EXPECT_LE(ran, 200);
  // The threads are still there for the next work.
  std::atomic<int> after(0);
  ostrel::WorkerPool(4).ForEachItem(50, [&](int, int) { ++after; });
  EXPECT_EQ(after, 50);
}

// Finite values beyond float range once moved or squared reached PCL's and FLANN's assertions.
TEST(Bounds, RegistrationAndVerdictTakeAbsurdPointsAndTransformsWithoutAborting)
{
  const Cloud::Ptr parent = BoxCorner();
  const Eigen::Matrix4f truth = ostrel::PoseMatrix({0.3, -0.2, 0.1, 0.0, 0.0, 0.05});
  const Cloud::Ptr child = Moved(*parent, truth.inverse());
  Cloud::Ptr absurd_parent(new Cloud(*parent));
  Cloud::Ptr absurd_child(new Cloud(*child));
  for (std::size_t i = 0; i < absurd_parent->size(); i += 100)
    (*absurd_parent)[i].x = 3.4e38f;
  for (std::size_t i = 0; i < absurd_child->size(); i += 100)
    (*absurd_child)[i].z = -3.4e38f;
  ostrel::Config config;
  config.voxel_size = 0.5;
  const Eigen::Matrix4f guess = ostrel::PoseMatrix({0.25, -0.15, 0.1, 0.0, 0.0, 0.0});

  Cloud::Ptr thinned(new Cloud);
  ostrel::DownsampleCloud(absurd_child, *thinned, config.voxel_size);
  const ostrel::Registration run = ostrel::RegisterPair(absurd_parent, thinned, guess, config);
  // As if the sensors had never returned those points.
  Cloud::Ptr thinned_usable(new Cloud);
  ostrel::DownsampleCloud(ostrel::UsablePoints(*absurd_child), *thinned_usable, config.voxel_size);
  const ostrel::Registration clean =
      ostrel::RegisterPair(ostrel::UsablePoints(*absurd_parent), thinned_usable, guess, config);
  EXPECT_TRUE(run.converged);
  EXPECT_LT(ostrel::TranslationBetween(run.T_parent_child, clean.T_parent_child), 1e-4);
  EXPECT_NEAR(run.fitness_score, clean.fitness_score, 1e-6);

  // A guess or a configuration outside the bounds: unconverged, at the guess.
  const float huge = 1e30f;
  Eigen::Matrix4f far_guess = guess;
  far_guess(0, 3) = huge;
  Eigen::Matrix4f nan_guess = guess;
  nan_guess(1, 1) = NAN;
  ostrel::Config absurd_config = config;
  absurd_config.ndt_epsilon = 1e-300;
  const struct
  {
    Eigen::Matrix4f guess;
    ostrel::Config config;
  } refused[] = {{far_guess, config}, {nan_guess, config}, {guess, absurd_config}};
  for (const auto& r : refused)
  {
    const ostrel::Registration kept = ostrel::RegisterPair(parent, thinned, r.guess, r.config);
    EXPECT_FALSE(kept.converged);
    EXPECT_TRUE(kept.T_parent_child.isApprox(r.guess) || !r.guess.allFinite());
  }

  // The verdict's scorer: absurd points left out, an absurd pose measured as no fit at all.
  const ostrel::AlignmentScorer scorer(absurd_parent, ostrel::SettingsFor(config));
  EXPECT_GT(scorer.Measure(*absurd_child, truth).inlier_share, 0.9);
  EXPECT_EQ(scorer.Measure(*child, far_guess).inlier_share, 0.0);
  EXPECT_EQ(scorer.Measure(*child, nan_guess).inlier_share, 0.0);
}

// PCL's voxel grid gives up on a cloud spanning more than 2^31 voxels and returns it unthinned.
TEST(Bounds, CloudTooWideForOneVoxelGridIsThinnedBlockByBlock)
{
  const Cloud::Ptr near = BoxCorner();
  Cloud::Ptr far(new Cloud(*near));
  for (ostrel::Point& point : *far)
    point.x += 9000.0f;
  Cloud::Ptr wide(new Cloud(*near));
  *wide += *far;
  const double leaf = 0.5;
  ASSERT_TRUE(ostrel::TooWideForGrid(*wide, 0.01));
  ASSERT_FALSE(ostrel::TooWideForGrid(*near, 0.01));
  Cloud near_thinned, far_thinned, wide_thinned;
  ostrel::DownsampleCloud(near, near_thinned, 0.01);
  ostrel::DownsampleCloud(far, far_thinned, 0.01);
  ostrel::DownsampleCloud(wide, wide_thinned, 0.01);
  EXPECT_EQ(wide_thinned.size(), near_thinned.size() + far_thinned.size());
  ostrel::DownsampleCloud(wide, wide_thinned, leaf);
  ostrel::DownsampleCloud(near, near_thinned, leaf);
  EXPECT_LT(wide_thinned.size(), wide->size() / 2);
  EXPECT_GE(wide_thinned.size(), near_thinned.size());
}

// PCL said "No voxels" and "Voxel grid is not searchable!" for every such pair; the calibration says it once.
TEST(Bounds, ParentTooSparseForTheGridIsSaidOnce)
{
  Cloud::Ptr sparse(new Cloud);
  for (int i = 0; i < 20; ++i)
  {
    ostrel::Point point;
    point.x = 3.0f * i;  // one point a cell
    point.y = point.z = 0.0f;
    sparse->push_back(point);
  }
  sparse->header.frame_id = "top";
  ostrel::Calibration calibration{ostrel::Config()};
  std::vector<std::string> notes;
  for (int i = 0; i < 3; ++i)
  {
    const ostrel::PairOutcome outcome = calibration.AddPair(sparse, sparse);
    EXPECT_FALSE(outcome.registration.converged);
    notes.insert(notes.end(), outcome.notes.begin(), outcome.notes.end());
  }
  EXPECT_EQ(notes, std::vector<std::string>{
                       "parent cloud (frame 'top') has no cell of ndt_resolution 1 m with enough points for NDT: such "
                       "a pair is not registered and the estimate stays where it was. A larger ndt_resolution, or a "
                       "denser parent, helps"});
}

// PCL's NDT grid gave up on such a parent, printing "Leaf size is too small" and registering nothing.
TEST(Bounds, ParentTooWideForTheGridIsRegisteredAroundTheChildAndSaidOnce)
{
  const Cloud::Ptr near = BoxCorner();
  Cloud::Ptr wide(new Cloud(*near));
  for (ostrel::Point point : *near)
  {
    point.x += 9000.0f;
    point.y -= 9000.0f;
    point.z += 9000.0f;
    wide->push_back(point);
  }
  wide->header.frame_id = "top";
  const Eigen::Matrix4f truth = ostrel::PoseMatrix({0.3, -0.2, 0.1, 0.0, 0.0, 0.05});
  const Cloud::Ptr child = Moved(*near, truth.inverse());
  ostrel::Config config;
  config.voxel_size = 0.5;
  config.initial_guess = {0.25, -0.15, 0.1, 0.0, 0.0, 0.0};
  ostrel::Calibration calibration(config);
  std::vector<std::string> notes;
  ostrel::PairOutcome outcome;
  for (int i = 0; i < 5; ++i)
  {
    outcome = calibration.AddPair(wide, child);
    notes.insert(notes.end(), outcome.notes.begin(), outcome.notes.end());
  }
  EXPECT_TRUE(outcome.registration.converged);
  EXPECT_LT(ostrel::TranslationBetween(outcome.estimate_T_parent_child, truth), 0.05);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rfind("parent cloud (frame 'top') spans more cells of ndt_resolution 1 m than an NDT grid", 0),
            0u);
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
    const auto near_corner = [&](const ostrel::Point& point) {
      return (point.getVector3fMap() - corner).norm() < 1.0f;
    };
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(thinned.begin(), thinned.end(), near_corner)), alone.size());
  }
}
