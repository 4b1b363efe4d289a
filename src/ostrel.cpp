#include "ostrel/ostrel.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <type_traits>
#include <utility>

#include <boost/bind/bind.hpp>
#include <Eigen/Geometry>
#include <pcl_conversions/pcl_conversions.h>

#include "ostrel/console.h"
#include "ostrel/incoming_cloud.h"
#include "ostrel/core/completion.h"
#include "ostrel/core/pair_report.h"
#include "ostrel/core/config.h"
#include "ostrel/core/report.h"
#include "ostrel/core/result_file.h"

using ostrel::kAppName;

namespace
{
typedef pcl::PointCloud<pcl::PointXYZI> Cloud;

constexpr double kPairingCheckSeconds = 5.0;

// How a parameter's value was given, for a warning the user can match to what they typed.
std::string DescribeGivenValue(XmlRpc::XmlRpcValue& value)
{
  switch (value.getType())
  {
    case XmlRpc::XmlRpcValue::TypeString: return "'" + static_cast<std::string>(value) + "' (text)";
    case XmlRpc::XmlRpcValue::TypeBoolean: return static_cast<bool>(value) ? "true (bool)" : "false (bool)";
    case XmlRpc::XmlRpcValue::TypeInt: return std::to_string(static_cast<int>(value)) + " (integer)";
    case XmlRpc::XmlRpcValue::TypeDouble:
    {
      std::ostringstream text;
      text << static_cast<double>(value) << " (number with decimals)";
      return text.str();
    }
    default: return value.toXml();
  }
}

// NodeHandle::param, but a value that is set and cannot be read as T is said out
// loud: silently calibrating from a default the user did not choose is worse.
template <typename T>
void ReadParameter(const ros::NodeHandle& handle, const std::string& name, T& out_value, const T& fallback)
{
  if (handle.param(name, out_value, fallback) || !handle.hasParam(name))
    return;
  XmlRpc::XmlRpcValue given;
  handle.getParam(name, given);
  std::ostringstream fallback_text;
  fallback_text << fallback;
  ROS_WARN("[%s] Parameter %s is set to %s, which is not a %s: using the default %s instead", kAppName, name.c_str(),
           DescribeGivenValue(given).c_str(),
           std::is_same<T, std::string>::value ? "text" : std::is_same<T, bool>::value ? "bool"
           : std::is_same<T, int>::value                ? "whole number"
                                                        : "number",
           fallback_text.str().empty() ? "''" : fallback_text.str().c_str());
}

// Degrees typed where radians are meant turn the guess by whole revolutions and more.
void WarnIfNotRadians(const char* name, double angle)
{
  if (std::fabs(angle) > 2.0 * M_PI)
    ROS_WARN("[%s] Parameter %s is %g, more than a full turn: angles are in radians (%g deg is %.4f rad)", kAppName,
             name, angle, angle, angle * M_PI / 180.0);
}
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
  if (calibration_->count() < ostrel::kRegisteredPairs)
    ostrel::LogPastShutdown(ros::console::levels::Warn, std::string("[") + kAppName + "] stopped at pair " +
                                                            std::to_string(calibration_->count()) + " of " +
                                                            std::to_string(ostrel::kRegisteredPairs) +
                                                            ": no averaged result");
  ostrel::LogPastShutdown(ros::console::levels::Info, std::string("[") + kAppName + "] END");
}

void ROSOstrelApp::InitializeROSIo(ros::NodeHandle& in_private_handle)
{
  std::string points_parent_topic_str;
  std::string points_child_topic_str;
  const std::string calibrated_points_topic_str = "/points_calibrated";

  ReadParameter<std::string>(in_private_handle, "points_parent_src", points_parent_topic_str, "points_raw");
  ROS_INFO("[%s] points_parent_src: %s", kAppName, points_parent_topic_str.c_str());
  ReadParameter<std::string>(in_private_handle, "points_child_src", points_child_topic_str, "points_raw");
  ROS_INFO("[%s] points_child_src: %s", kAppName, points_child_topic_str.c_str());
  ReadParameter(in_private_handle, "voxel_size", voxel_size_, 0.1);
  ROS_INFO("[%s] voxel_size: %.2f", kAppName, voxel_size_);
  ReadParameter(in_private_handle, "ndt_epsilon", ndt_epsilon_, 0.01);
  ROS_INFO("[%s] ndt_epsilon: %.2f", kAppName, ndt_epsilon_);
  ReadParameter(in_private_handle, "ndt_step_size", ndt_step_size_, 0.1);
  ROS_INFO("[%s] ndt_step_size: %.2f", kAppName, ndt_step_size_);
  ReadParameter(in_private_handle, "ndt_resolution", ndt_resolution_, 1.0);
  ROS_INFO("[%s] ndt_resolution: %.2f", kAppName, ndt_resolution_);
  ReadParameter(in_private_handle, "ndt_iterations", ndt_iterations_, 400);
  ROS_INFO("[%s] ndt_iterations: %d", kAppName, ndt_iterations_);

  ReadParameter(in_private_handle, "x", initial_x_, 0.0);
  ReadParameter(in_private_handle, "y", initial_y_, 0.0);
  ReadParameter(in_private_handle, "z", initial_z_, 0.0);
  ReadParameter(in_private_handle, "roll", initial_roll_, 0.0);
  ReadParameter(in_private_handle, "pitch", initial_pitch_, 0.0);
  ReadParameter(in_private_handle, "yaw", initial_yaw_, 0.0);
  ROS_INFO("[%s] Initialization Transform x: %.2f y: %.2f z: %.2f roll: %.2f pitch: %.2f yaw: %.2f", kAppName,
           initial_x_, initial_y_, initial_z_, initial_roll_, initial_pitch_, initial_yaw_);
  WarnIfNotRadians("roll", initial_roll_);
  WarnIfNotRadians("pitch", initial_pitch_);
  WarnIfNotRadians("yaw", initial_yaw_);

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
  ReadCalibrationOptions(in_private_handle, config);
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
  WarnIfOneTopic(points_parent_topic_str, points_child_topic_str);

  // The clouds pass through CloudCallback on their way to the pairing, for the checks that pairs still come.
  cloud_pairing_.reset(new ostrel::CloudPairing(boost::bind(&ROSOstrelApp::PointsCallback, this,
                                                            boost::placeholders::_1, boost::placeholders::_2)));
  cloud_parent_subscriber_->registerCallback(
      boost::bind(&ROSOstrelApp::CloudCallback, this, 0, boost::placeholders::_1));
  cloud_child_subscriber_->registerCallback(
      boost::bind(&ROSOstrelApp::CloudCallback, this, 1, boost::placeholders::_1));
  pairing_check_timer_ =
      node_handle_.createWallTimer(ros::WallDuration(kPairingCheckSeconds), &ROSOstrelApp::CheckPairing, this);
}

void ROSOstrelApp::WarnIfOneTopic(const std::string& in_parent_topic, const std::string& in_child_topic)
{
  resolved_topics_[0] = node_handle_.resolveName(in_parent_topic);
  resolved_topics_[1] = node_handle_.resolveName(in_child_topic);
  if (resolved_topics_[0] == resolved_topics_[1])
    ROS_WARN("[%s] points_parent_src and points_child_src both resolve to %s: every cloud would be paired with "
             "itself, and that cannot be calibrated. Set them to the two LiDARs' topics "
             "(_points_parent_src:=... _points_child_src:=...).",
             kAppName, resolved_topics_[0].c_str());
}

void ROSOstrelApp::CloudCallback(int in_index, const sensor_msgs::PointCloud2::ConstPtr& in_cloud_msg)
{
  last_stamp_[in_index] = in_cloud_msg->header.stamp.toSec();
  ++clouds_since_check_[in_index];
  cloud_pairing_->Add(in_index, in_cloud_msg);
}

void ROSOstrelApp::CheckPairing(const ros::WallTimerEvent&)
{
  for (int silent = 0; silent < 2; ++silent)
  {
    const int other = 1 - silent;
    if (clouds_since_check_[silent] == 0 && clouds_since_check_[other] > 0)
      ROS_WARN("[%s] No %s cloud on %s in the last %.0f s, while %s brought %d: is that driver running, and is the "
               "topic name right?",
               kAppName, silent == 0 ? "parent" : "child", resolved_topics_[silent].c_str(), kPairingCheckSeconds,
               resolved_topics_[other].c_str(), clouds_since_check_[other]);
  }
  // Clocks that disagree by more than the synchroniser's queue spans stall it silently.
  if (pairs_since_check_ == 0 && clouds_since_check_[0] > 0 && clouds_since_check_[1] > 0)
    ROS_WARN("[%s] No pair matched in the last %.0f s although both topics deliver: newest parent stamp %.6f, "
             "child stamp %.6f (%.3f s apart). Pairs are matched by stamp: do the two clocks agree?",
             kAppName, kPairingCheckSeconds, last_stamp_[0], last_stamp_[1],
             std::fabs(last_stamp_[0] - last_stamp_[1]));
  pairs_since_check_ = 0;
  clouds_since_check_[0] = clouds_since_check_[1] = 0;
}

void ROSOstrelApp::ReadCalibrationOptions(ros::NodeHandle& in_private_handle, ostrel::Config& out_config)
{
  // Logged only when set, so that the start-up log of the defaults stays as it is.
  const ostrel::Config defaults;
  ReadParameter(in_private_handle, "auto_guess", out_config.auto_guess, defaults.auto_guess);
  if (out_config.auto_guess)
    ROS_INFO("[%s] auto_guess: true (the first pair is searched for the mounting; the guess is a fallback)",
             kAppName);
  ReadParameter(in_private_handle, "max_sensor_distance", out_config.max_sensor_distance,
                defaults.max_sensor_distance);
  if (out_config.max_sensor_distance != defaults.max_sensor_distance)
    ROS_INFO("[%s] max_sensor_distance: %.2f", kAppName, out_config.max_sensor_distance);
}

void ROSOstrelApp::InitializeResultOutputs(ros::NodeHandle& in_private_handle)
{
  ReadParameter<std::string>(in_private_handle, "result_file", result_file_, "");
  if (!result_file_.empty())
    ROS_INFO("[%s] result_file: %s", kAppName, result_file_.c_str());
  bool publish_tf = false;
  ReadParameter(in_private_handle, "publish_tf", publish_tf, false);
  if (publish_tf)
  {
    ROS_INFO("[%s] publish_tf: true", kAppName);
    tf_broadcaster_.reset(new tf2_ros::StaticTransformBroadcaster);
  }
}

void ROSOstrelApp::ReportAveragedEstimates(const ostrel::Verdict& in_verdict)
{
  const ostrel::EstimateSpread spread = ostrel::MeasureSpread(calibration_->window());
  ROS_INFO("[%s] %s", kAppName, ostrel::DescribeSpread(spread).c_str());
  if (!ostrel::IsTrustworthy(spread))
    ROS_WARN("[%s] The averaged estimates disagree by more than %.0f cm or %.1f deg: the result is not "
             "trustworthy. A better initial guess, a larger ndt_resolution or more overlap between the two "
             "sensors usually helps.",
             kAppName, ostrel::kTrustedTranslationCm, ostrel::kTrustedRotationDeg);
  ostrel::ResultLocation location;
  if (!result_file_.empty())
  {
    location.path = result_file_;
    location.failure = ostrel::WriteFileAtomically(
        result_file_, ostrel::FormatResult({parent_frame_, child_frame_, calibration_->current_guess(), spread, in_verdict}));
    if (location.failure.empty())
      ROS_INFO("[%s] Result written to %s", kAppName, result_file_.c_str());
    else
      ROS_ERROR("[%s] Could not write result_file %s: %s", kAppName, result_file_.c_str(),
                location.failure.c_str());
  }
  // The whole block at one level, so that a FAIL cannot be missed among INFO lines.
  for (const ostrel::CompletionLine& line :
       ostrel::DescribeCompletion(calibration_->current_guess(), in_verdict, location))
  {
    if (in_verdict.pass)
      ROS_INFO("[%s] %s", kAppName, line.text.c_str());
    else
      ROS_WARN("[%s] %s", kAppName, line.text.c_str());
  }
}

void ROSOstrelApp::ReportSearch(const ostrel::SearchResult& in_search)
{
  if (in_search.credible)
  {
    ROS_INFO("[%s] %s", kAppName, ostrel::DescribeSearch(in_search).c_str());
    return;
  }
  ROS_WARN("[%s] %s", kAppName, ostrel::DescribeSearch(in_search).c_str());
  ROS_WARN("[%s] No credible mounting found on the first pair: calibrating from the configured guess (x, y, z, "
           "roll, pitch, yaw). The sensors may see too little of one scene, or a scene without structure.",
           kAppName);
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
  ostrel::PairNotes notes;
  const std::string problem = ostrel::ConvertIncomingPair(*in_parent_cloud_msg, *in_child_cloud_msg,
                                                          *in_parent_cloud, *in_child_cloud, registering, &notes);
  if (!problem.empty())
  {
    ROS_WARN("%s", ostrel::SkippedPairMessage(problem).c_str());
    return;
  }
  for (const std::string& warning : notes.warnings)
    ROS_WARN("[%s] %s", kAppName, warning.c_str());

  parent_frame_ = notes.parent_frame;
  child_frame_ = notes.child_frame;
  const ostrel::PairOutcome outcome = calibration_->AddPair(in_parent_cloud, in_child_cloud);
  for (const std::string& note : outcome.notes)
    ROS_WARN("[%s] %s", kAppName, note.c_str());
  if (outcome.search)
    ReportSearch(*outcome.search);
  ostrel::WritePairReport(std::cout, outcome, parent_frame_, child_frame_);
  if (outcome.verdict)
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
