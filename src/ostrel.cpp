#include "ostrel/ostrel.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <utility>

#include <boost/bind/bind.hpp>
#include <Eigen/Geometry>
#include <pcl_conversions/pcl_conversions.h>

#include "ostrel/console.h"
#include "ostrel/incoming_cloud.h"
#include "ostrel/core/config.h"
#include "ostrel/core/report.h"
#include "ostrel/core/result_file.h"

using ostrel::kAppName;

namespace
{
typedef pcl::PointCloud<pcl::PointXYZI> Cloud;

constexpr uint32_t kSyncQueueSize = 100;
// Stamps of one topic that go back by more than this are a restart, not jitter between drivers on one topic.
constexpr double kStampJumpTolerance = 1.0;
constexpr double kPairingCheckSeconds = 5.0;
}  // namespace

ROSOstrelApp::ROSOstrelApp()
  : node_handle_()
{
}

void ROSOstrelApp::Run()
{
  ros::NodeHandle private_node_handle("~");
  InitializeROSIo(private_node_handle);
  ROS_INFO("[%s] Ready. Waiting for data...", kAppName);
  ros::spin();
  ostrel::LogPastShutdown(ros::console::levels::Info, std::string("[") + kAppName + "] END");
}

void ROSOstrelApp::InitializeROSIo(ros::NodeHandle& in_private_handle)
{
  std::string points_parent_topic_str;
  std::string points_child_topic_str;
  const std::string calibrated_points_topic_str = "/points_calibrated";

  in_private_handle.param<std::string>("points_parent_src", points_parent_topic_str, "points_raw");
  ROS_INFO("[%s] points_parent_src: %s", kAppName, points_parent_topic_str.c_str());
  in_private_handle.param<std::string>("points_child_src", points_child_topic_str, "points_raw");
  ROS_INFO("[%s] points_child_src: %s", kAppName, points_child_topic_str.c_str());
  in_private_handle.param("voxel_size", voxel_size_, 0.1);
  ROS_INFO("[%s] voxel_size: %.2f", kAppName, voxel_size_);
  in_private_handle.param("ndt_epsilon", ndt_epsilon_, 0.01);
  ROS_INFO("[%s] ndt_epsilon: %.2f", kAppName, ndt_epsilon_);
  in_private_handle.param("ndt_step_size", ndt_step_size_, 0.1);
  ROS_INFO("[%s] ndt_step_size: %.2f", kAppName, ndt_step_size_);
  in_private_handle.param("ndt_resolution", ndt_resolution_, 1.0);
  ROS_INFO("[%s] ndt_resolution: %.2f", kAppName, ndt_resolution_);
  in_private_handle.param("ndt_iterations", ndt_iterations_, 400);
  ROS_INFO("[%s] ndt_iterations: %d", kAppName, ndt_iterations_);

  in_private_handle.param("x", initial_x_, 0.0);
  in_private_handle.param("y", initial_y_, 0.0);
  in_private_handle.param("z", initial_z_, 0.0);
  in_private_handle.param("roll", initial_roll_, 0.0);
  in_private_handle.param("pitch", initial_pitch_, 0.0);
  in_private_handle.param("yaw", initial_yaw_, 0.0);
  ROS_INFO("[%s] Initialization Transform x: %.2f y: %.2f z: %.2f roll: %.2f pitch: %.2f yaw: %.2f", kAppName,
           initial_x_, initial_y_, initial_z_, initial_roll_, initial_pitch_, initial_yaw_);

  InitializeResultOutputs(in_private_handle);
  // Logged only when set: the default start-up log stays as it always was.
  in_private_handle.param("ndt_threads", ndt_threads_, 1);
  if (ndt_threads_ != 1)
    ROS_INFO("[%s] ndt_threads: %d", kAppName, ndt_threads_);

  ostrel::Config config;
  config.voxel_size = voxel_size_;
  config.ndt_epsilon = ndt_epsilon_;
  config.ndt_step_size = ndt_step_size_;
  config.ndt_resolution = ndt_resolution_;
  config.ndt_iterations = ndt_iterations_;
  config.ndt_threads = ndt_threads_;
  config.initial_guess = {initial_x_, initial_y_, initial_z_, initial_roll_, initial_pitch_, initial_yaw_};
  // A value PCL cannot work with would still run and print a calibration that means nothing.
  const std::string problem = ostrel::FindConfigProblem(config);
  if (!problem.empty())
  {
    ROS_ERROR("[%s] %s", kAppName, problem.c_str());
    throw ostrel::ParameterError(problem);
  }
  calibration_.reset(new ostrel::Calibration(config));

  cloud_parent_subscriber_ =
      new message_filters::Subscriber<sensor_msgs::PointCloud2>(node_handle_, points_parent_topic_str, 10);
  ROS_INFO("[%s] Subscribing to... %s", kAppName, points_parent_topic_str.c_str());
  cloud_child_subscriber_ =
      new message_filters::Subscriber<sensor_msgs::PointCloud2>(node_handle_, points_child_topic_str, 10);
  ROS_INFO("[%s] Subscribing to... %s", kAppName, points_child_topic_str.c_str());

  calibrated_cloud_publisher_ =
      node_handle_.advertise<sensor_msgs::PointCloud2>(calibrated_points_topic_str, 1, false);
  ROS_INFO("[%s] Publishing PointCloud to... %s", kAppName, calibrated_points_topic_str.c_str());

  // The clouds pass through CloudCallback on their way to the synchroniser, which can then be restarted.
  RestartPairing();
  cloud_parent_subscriber_->registerCallback(
      boost::bind(&ROSOstrelApp::CloudCallback, this, 0, boost::placeholders::_1));
  cloud_child_subscriber_->registerCallback(
      boost::bind(&ROSOstrelApp::CloudCallback, this, 1, boost::placeholders::_1));
  pairing_check_timer_ =
      node_handle_.createWallTimer(ros::WallDuration(kPairingCheckSeconds), &ROSOstrelApp::CheckPairing, this);
}

void ROSOstrelApp::RestartPairing()
{
  cloud_synchronizer_.reset(new message_filters::Synchronizer<SyncPolicyT>(SyncPolicyT(kSyncQueueSize)));
  cloud_synchronizer_->registerCallback(
      boost::bind(&ROSOstrelApp::PointsCallback, this, boost::placeholders::_1, boost::placeholders::_2));
  newest_stamp_[0] = newest_stamp_[1] = -std::numeric_limits<double>::infinity();
}

void ROSOstrelApp::CloudCallback(int in_index, const sensor_msgs::PointCloud2::ConstPtr& in_cloud_msg)
{
  // Seconds as a double: ros::Time arithmetic throws on stamps near its range limits.
  const double stamp = in_cloud_msg->header.stamp.toSec();
  // A driver stamps its clouds in order, so a step back means a bag or a clock started over. The
  // synchroniser would keep the clouds queued before it, match none of the new ones until its queue
  // overflows, and never reset itself (message_filters does so only for simulated time, when asked).
  if (stamp < newest_stamp_[in_index] - kStampJumpTolerance)
  {
    ROS_WARN("[%s] %s cloud stamps jumped back by %.3f s (from %.6f to %.6f): was a bag or the clock restarted? "
             "Pairing starts over from this cloud.",
             kAppName, in_index == 0 ? "parent" : "child", newest_stamp_[in_index] - stamp, newest_stamp_[in_index],
             stamp);
    RestartPairing();
  }
  newest_stamp_[in_index] = std::max(newest_stamp_[in_index], stamp);
  last_stamp_[in_index] = stamp;
  ++clouds_since_check_[in_index];
  if (in_index == 0)
    cloud_synchronizer_->add<0>(in_cloud_msg);
  else
    cloud_synchronizer_->add<1>(in_cloud_msg);
}

void ROSOstrelApp::CheckPairing(const ros::WallTimerEvent&)
{
  // Clocks that disagree by more than the synchroniser's queue spans stall it silently.
  if (pairs_since_check_ == 0 && clouds_since_check_[0] > 0 && clouds_since_check_[1] > 0)
    ROS_WARN("[%s] No pair matched in the last %.0f s although both topics deliver: newest parent stamp %.6f, "
             "child stamp %.6f (%.3f s apart). Pairs are matched by stamp: do the two clocks agree?",
             kAppName, kPairingCheckSeconds, last_stamp_[0], last_stamp_[1],
             std::fabs(last_stamp_[0] - last_stamp_[1]));
  pairs_since_check_ = 0;
  clouds_since_check_[0] = clouds_since_check_[1] = 0;
}

void ROSOstrelApp::InitializeResultOutputs(ros::NodeHandle& in_private_handle)
{
  in_private_handle.param<std::string>("result_file", result_file_, "");
  if (!result_file_.empty())
    ROS_INFO("[%s] result_file: %s", kAppName, result_file_.c_str());
  bool publish_tf = false;
  in_private_handle.param("publish_tf", publish_tf, false);
  if (publish_tf)
  {
    ROS_INFO("[%s] publish_tf: true", kAppName);
    tf_broadcaster_.reset(new tf2_ros::StaticTransformBroadcaster);
  }
}

void ROSOstrelApp::ReportAveragedEstimates(const ostrel::Verdict& verdict)
{
  const ostrel::EstimateSpread spread = ostrel::MeasureSpread(calibration_->window());
  ROS_INFO("[%s] %s", kAppName, ostrel::DescribeSpread(spread).c_str());
  if (!ostrel::IsTrustworthy(spread))
    ROS_WARN("[%s] The averaged estimates disagree by more than %.0f cm or %.1f deg: the result is not "
             "trustworthy. A better initial guess, a larger ndt_resolution or more overlap between the two "
             "sensors usually helps.",
             kAppName, ostrel::kTrustedTranslationCm, ostrel::kTrustedRotationDeg);
  if (result_file_.empty())
    return;
  const std::string failure = ostrel::WriteFileAtomically(
      result_file_, ostrel::FormatResult({parent_frame_, child_frame_, calibration_->current_guess(), spread, verdict}));
  if (failure.empty())
    ROS_INFO("[%s] Result written to %s", kAppName, result_file_.c_str());
  else
    ROS_ERROR("[%s] Could not write result_file %s: %s", kAppName, result_file_.c_str(), failure.c_str());
}

void ROSOstrelApp::BroadcastCurrentGuess(const ros::Time& in_stamp, const Eigen::Matrix4f& in_T_parent_child)
{
  // tf2 refuses a frame as its own parent and unnamed frames.
  if (parent_frame_.empty() || child_frame_.empty() || parent_frame_ == child_frame_)
  {
    ROS_WARN_ONCE("[%s] Not broadcasting the estimate: parent frame '%s' and child frame '%s' must be two "
                  "different names", kAppName, parent_frame_.c_str(), child_frame_.c_str());
    return;
  }
  geometry_msgs::TransformStamped transform;
  transform.header.stamp = in_stamp;
  transform.header.frame_id = parent_frame_;
  transform.child_frame_id = child_frame_;
  transform.transform.translation.x = in_T_parent_child(0, 3);
  transform.transform.translation.y = in_T_parent_child(1, 3);
  transform.transform.translation.z = in_T_parent_child(2, 3);
  const Eigen::Quaterniond rotation(ostrel::NearestRotation(in_T_parent_child));
  transform.transform.rotation.x = rotation.x();
  transform.transform.rotation.y = rotation.y();
  transform.transform.rotation.z = rotation.z();
  transform.transform.rotation.w = rotation.w();
  tf_broadcaster_->sendTransform(transform);
}

void ROSOstrelApp::PublishCloud(const ros::Publisher& in_publisher,
                                pcl::PointCloud<pcl::PointXYZI>::ConstPtr in_cloud_to_publish_ptr)
{
  sensor_msgs::PointCloud2 cloud_msg;
  pcl::toROSMsg(*in_cloud_to_publish_ptr, cloud_msg);
  in_cloud_to_publish_ptr.reset();  // the last owner when the caller moved it in
  cloud_msg.header.frame_id = parent_frame_;
  in_publisher.publish(cloud_msg);
}

void ROSOstrelApp::PointsCallback(const sensor_msgs::PointCloud2::ConstPtr& in_parent_cloud_msg,
                                  const sensor_msgs::PointCloud2::ConstPtr& in_child_cloud_msg)
{
  ++pairs_since_check_;
  const bool registering = calibration_->registering();
  Cloud::Ptr in_parent_cloud(new Cloud);
  Cloud::Ptr in_child_cloud(new Cloud);

  // A pair that cannot be calibrated is dropped whole: no report, no output, not counted.
  const std::string parent_problem = ostrel::ConvertIncomingCloud(*in_parent_cloud_msg, *in_parent_cloud, registering);
  const std::string child_problem =
      parent_problem.empty() ? ostrel::ConvertIncomingCloud(*in_child_cloud_msg, *in_child_cloud, registering) : "";
  if (!parent_problem.empty() || !child_problem.empty())
  {
    const bool parent_failed = !parent_problem.empty();
    const auto& msg = parent_failed ? *in_parent_cloud_msg : *in_child_cloud_msg;
    ROS_WARN("[%s] Skipping pair: %s cloud (frame '%s') %s", kAppName, parent_failed ? "parent" : "child",
             msg.header.frame_id.c_str(), (parent_failed ? parent_problem : child_problem).c_str());
    return;
  }

  parent_frame_ = in_parent_cloud_msg->header.frame_id;
  child_frame_ = in_child_cloud_msg->header.frame_id;
  std::cout << calibration_->count() << std::endl;
  const ostrel::PairOutcome outcome = calibration_->AddPair(in_parent_cloud, in_child_cloud);
  if (outcome.registered)
    ostrel::WriteRegistrationSummary(std::cout, outcome.registration.converged, outcome.registration.fitness_score,
                                     outcome.registration.probability, parent_frame_, child_frame_);
  ostrel::WriteTransformReport(std::cout, outcome.T_parent_child, parent_frame_, child_frame_);
  if (outcome.mean_formed)
    ReportAveragedEstimates(*outcome.verdict);

  Cloud::Ptr output_cloud(new Cloud);
  ostrel::MergeClouds(*in_child_cloud, *in_parent_cloud, outcome.T_parent_child, *output_cloud);
  const ros::Time output_stamp = pcl_conversions::fromPCL(output_cloud->header).stamp;
  // Publishing holds two more copies of the merged cloud (the message and its
  // serialized bytes); the inputs are let go first so that the peak stays low.
  in_parent_cloud.reset();
  in_child_cloud.reset();
  PublishCloud(calibrated_cloud_publisher_, std::move(output_cloud));
  if (tf_broadcaster_)
    BroadcastCurrentGuess(output_stamp, outcome.T_parent_child);
}
