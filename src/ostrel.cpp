#include "ostrel/ostrel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <pcl_conversions/pcl_conversions.h>
#include <Eigen/Geometry>
#include <boost/bind/bind.hpp>

#include "ostrel/core/config.h"
#include "ostrel/core/pose.h"
#include "ostrel/core/registration/describe_registration.h"
#include "ostrel/core/result/report.h"
#include "ostrel/core/schedule/frame_stack.h"
#include "ostrel/frontend/console.h"
#include "ostrel/frontend/startup_log.h"
#include "ostrel/ros1_cloud.h"
#include "ostrel/ros1_console.h"

using ostrel::LogName;

namespace
{
typedef pcl::PointCloud<pcl::PointXYZI> Cloud;

constexpr double kPairingCheckSeconds = 5.0;
constexpr auto kStopPoll = std::chrono::milliseconds(50);

// How a parameter's value was given, for a warning the user can match to what they typed.
std::string DescribeGivenValue(XmlRpc::XmlRpcValue& value)
{
  switch (value.getType())
  {
    case XmlRpc::XmlRpcValue::TypeString:
      return "'" + static_cast<std::string>(value) + "' (text)";
    case XmlRpc::XmlRpcValue::TypeBoolean:
      return static_cast<bool>(value) ? "true (bool)" : "false (bool)";
    case XmlRpc::XmlRpcValue::TypeInt:
      return std::to_string(static_cast<int>(value)) + " (integer)";
    case XmlRpc::XmlRpcValue::TypeDouble:
    {
      std::ostringstream text;
      text << static_cast<double>(value) << " (number with decimals)";
      return text.str();
    }
    default:
      return value.toXml();
  }
}

// NodeHandle::param, but a value that is set and cannot be read as T is said out
// loud: silently calibrating from a default the user did not choose is worse.
template <typename T>
void ReadParameter(const ros::NodeHandle& handle, const ostrel::Parameter& parameter, T& in_out_value)
{
  const T fallback = in_out_value;
  if (handle.param(parameter.name, in_out_value, fallback) || !handle.hasParam(parameter.name))
    return;
  XmlRpc::XmlRpcValue given;
  handle.getParam(parameter.name, given);
  std::ostringstream fallback_text;
  fallback_text << fallback;
  ROS_WARN("[%s] %s", LogName(),
           ostrel::WrongKindWarning(parameter, DescribeGivenValue(given), fallback_text.str()).c_str());
}

[[noreturn]] void RefuseParameter(const std::string& problem)
{
  ROS_ERROR("[%s] %s", LogName(), problem.c_str());
  throw ostrel::ParameterError(problem);
}

// roscpp takes `_name:=4294967297` for a double, too large for 32 bits, and would cast it to an int as it is.
void RefuseBeyondWhole(const ros::NodeHandle& handle, const ostrel::Parameter& parameter)
{
  XmlRpc::XmlRpcValue given;
  if (!handle.getParam(parameter.name, given) || given.getType() != XmlRpc::XmlRpcValue::TypeDouble)
    return;
  const double value = given;
  if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max())
    return;
  char shown[64];
  std::snprintf(shown, sizeof shown, "%.17g", value);
  RefuseParameter(ostrel::BeyondWholeProblem(parameter, shown));
}

// A count of frames comes as an integer (_accumulate_frames:=5) or as text (auto, or "5" from a launch arg).
void ReadFrames(const ros::NodeHandle& handle, const ostrel::Parameter& parameter, int& in_out_frames)
{
  XmlRpc::XmlRpcValue given;
  if (!handle.getParam(parameter.name, given))
    return;
  std::optional<int> frames;
  if (given.getType() == XmlRpc::XmlRpcValue::TypeInt)
    frames = ostrel::ParseAccumulateFrames(std::to_string(static_cast<int>(given)));
  else if (given.getType() == XmlRpc::XmlRpcValue::TypeString)
    frames = ostrel::ParseAccumulateFrames(static_cast<std::string>(given));
  if (frames)
    in_out_frames = *frames;
  else
    ROS_WARN("[%s] %s", LogName(),
             ostrel::WrongKindWarning(parameter, DescribeGivenValue(given), parameter.Shown()).c_str());
}

void ReadParameter(const ros::NodeHandle& handle, const ostrel::Parameter& parameter)
{
  if (parameter.given && handle.hasParam(parameter.name))
    *parameter.given = true;
  if (parameter.number)
    ReadParameter(handle, parameter, *parameter.number);
  else if (parameter.whole)
  {
    RefuseBeyondWhole(handle, parameter);
    ReadParameter(handle, parameter, *parameter.whole);
  }
  else if (parameter.flag)
    ReadParameter(handle, parameter, *parameter.flag);
  else if (parameter.frames)
    ReadFrames(handle, parameter, *parameter.frames);
  else
    ReadParameter(handle, parameter, *parameter.text);
}

// The cloud topics the master knows of, but the node's own output, for a user who typed a topic wrong.
std::string KnownCloudTopics()
{
  ros::master::V_TopicInfo topics;
  std::string listed;
  if (ros::master::getTopics(topics))
    for (const ros::master::TopicInfo& topic : topics)
      if (topic.datatype == "sensor_msgs/PointCloud2" && topic.name != "/points_calibrated" &&
          topic.name.rfind("/points_calibrated/", 0) != 0)
        listed += (listed.empty() ? "" : ", ") + topic.name;
  return "The master knows these sensor_msgs/PointCloud2 topics: " + (listed.empty() ? std::string("none") : listed);
}

// The topic a topic parameter names, as the subscription takes it: a private name (~points) is the node's
// own, as rostopic and rospy read it, where NodeHandle would throw at a programmer's mistake.
std::string SubscribedTopic(const char* parameter, const std::string& topic)
{
  std::string why;
  if (!ros::names::validate(topic, why))
    RefuseParameter(std::string("Invalid parameter ") + parameter + ": '" + ostrel::PrintableText(topic) +
                    "' (not a ROS topic name: " + why + ")");
  return topic.compare(0, 1, "~") == 0 ? ros::names::resolve(topic) : topic;
}

ros::console::Level LevelOf(const ostrel::UserLine& line)
{
  switch (line.level)
  {
    case ostrel::UserLine::Level::kWarn:
      return ros::console::levels::Warn;
    case ostrel::UserLine::Level::kError:
      return ros::console::levels::Error;
    default:
      return ros::console::levels::Info;
  }
}

void LogLines(const ostrel::UserLines& lines)
{
  for (const ostrel::UserLine& line : lines)
  {
    switch (line.level)
    {
      case ostrel::UserLine::Level::kInfo:
        ROS_INFO("[%s] %s", LogName(), line.text.c_str());
        break;
      case ostrel::UserLine::Level::kWarn:
        ROS_WARN("[%s] %s", LogName(), line.text.c_str());
        break;
      case ostrel::UserLine::Level::kError:
        ROS_ERROR("[%s] %s", LogName(), line.text.c_str());
        break;
    }
  }
}
}  // namespace

ROSOstrelApp::ROSOstrelApp() : node_handle_() {}

void ROSOstrelApp::Run()
{
  ros::NodeHandle private_node_handle("~");
  InitializeROSIo(private_node_handle);
  ROS_INFO("[%s] Ready. Waiting for data...", LogName());
  std::atomic<bool> spun{false};
  std::thread stop_watch([this, &spun] { WatchStop(spun); });
  ros::spin();
  spun = true;
  stop_watch.join();
  LogEnd();
}

void ROSOstrelApp::LogEnd() const
{
  // Until pair 100 has formed the mean there is no result, pair 99 included.
  const int count = pairs_counted_;
  if (count <= ostrel::kRegisteredPairs)
    ostrel::LogPastShutdown(ros::console::levels::Warn,
                            std::string("[") + LogName() + "] " + ostrel::StoppedEarly(count));
  // The report went on after the completion block; the answer is what stays on screen.
  if (complete_)
    for (const ostrel::UserLine& line : ostrel::FinalLines(*result_, result_location_))
      ostrel::LogPastShutdown(LevelOf(line), std::string("[") + LogName() + "] " + line.text);
  ostrel::LogPastShutdown(ros::console::levels::Info, std::string("[") + LogName() + "] END");
}

void ROSOstrelApp::WatchStop(const std::atomic<bool>& spun)
{
  while (!spun && ros::ok() && !ros::isShuttingDown())
    std::this_thread::sleep_for(kStopPoll);
  // spin returns once the callback in progress does, and registering large clouds takes many
  // seconds: a user who pressed Ctrl-C waits for no more than the grace. Nothing is lost but the
  // pair in progress: a result file is replaced in one step, and the report is not being written.
  const auto stopped = std::chrono::steady_clock::now();
  while (!spun && (!registering_ || std::chrono::steady_clock::now() - stopped < ostrel::kStopGrace))
    std::this_thread::sleep_for(kStopPoll);
  if (spun)
    return;
  std::cout.flush();
  LogEnd();
  std::_Exit(exit_status_);
}

void ROSOstrelApp::InitializeROSIo(ros::NodeHandle& in_private_handle)
{
  const std::string calibrated_points_topic_str = "/points_calibrated";

  ReadLogName(in_private_handle);
  ReadParameters(in_private_handle);
  // A value PCL cannot work with would still run and print a calibration that means nothing.
  const std::string problem = ostrel::FindSettingsProblem(settings_);
  if (!problem.empty())
    RefuseParameter(problem);
  const std::string parent_topic = SubscribedTopic("points_parent_src", settings_.points_parent_src);
  const std::string child_topic = SubscribedTopic("points_child_src", settings_.points_child_src);
  const std::string capped = ostrel::ThreadCapNote("Parameter ndt_threads", settings_.config.ndt_threads);
  if (!capped.empty())
    ROS_WARN("[%s] %s", LogName(), capped.c_str());
  pair_step_.reset(new ostrel::PairStep(settings_.config));
  if (settings_.publish_tf)
    tf_broadcaster_.reset(new tf2_ros::StaticTransformBroadcaster);

  const std::string& points_parent_topic_str = settings_.points_parent_src;
  const std::string& points_child_topic_str = settings_.points_child_src;
  cloud_parent_subscriber_ = new message_filters::Subscriber<sensor_msgs::PointCloud2>(node_handle_, parent_topic, 10);
  ROS_INFO("[%s] Subscribing to... %s", LogName(), points_parent_topic_str.c_str());
  cloud_child_subscriber_ = new message_filters::Subscriber<sensor_msgs::PointCloud2>(node_handle_, child_topic, 10);
  ROS_INFO("[%s] Subscribing to... %s", LogName(), points_child_topic_str.c_str());

  calibrated_cloud_publisher_ = node_handle_.advertise<sensor_msgs::PointCloud2>(calibrated_points_topic_str, 1, false);
  // A launch file that runs one node per child remaps each one's output to a topic of its own.
  ROS_INFO("[%s] Publishing PointCloud to... %s", LogName(),
           node_handle_.resolveName(calibrated_points_topic_str).c_str());
  WarnIfOneTopic(parent_topic, child_topic);

  // The clouds pass through CloudCallback on their way to the pairing, for the checks that pairs still come.
  cloud_pairing_.reset(new ostrel::Ros1CloudPairing(
      boost::bind(&ROSOstrelApp::PointsCallback, this, boost::placeholders::_1, boost::placeholders::_2),
      settings_.max_waiting_bytes()));
  cloud_parent_subscriber_->registerCallback(
      boost::bind(&ROSOstrelApp::CloudCallback, this, 0, boost::placeholders::_1));
  cloud_child_subscriber_->registerCallback(
      boost::bind(&ROSOstrelApp::CloudCallback, this, 1, boost::placeholders::_1));
  pairing_check_timer_ =
      node_handle_.createWallTimer(ros::WallDuration(kPairingCheckSeconds), &ROSOstrelApp::CheckPairing, this);
}

void ROSOstrelApp::ReadLogName(ros::NodeHandle& in_private_handle)
{
  std::string name;
  if (!in_private_handle.getParam("log_name", name))
    return;
  const bool printable = !name.empty() && name.size() <= 64 &&
                         std::all_of(name.begin(), name.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
  if (printable)
    ostrel::SetLogName(name);
  else
    ROS_WARN("[%s] Parameter log_name must be 1 to 64 printable characters: the lines keep the name %s", LogName(),
             LogName());
}

void ROSOstrelApp::ReadParameters(ros::NodeHandle& in_private_handle)
{
  ostrel::FrontendSettings defaults;
  const std::vector<ostrel::Parameter> parameters = ostrel::ParameterTable(settings_);
  const std::vector<ostrel::Parameter> default_values = ostrel::ParameterTable(defaults);
  for (std::size_t i = 0; i < parameters.size(); ++i)
  {
    ReadParameter(in_private_handle, parameters[i]);
    LogLines(ostrel::StartupLines(parameters, default_values, i));
  }
}

void ROSOstrelApp::WarnIfOneTopic(const std::string& in_parent_topic, const std::string& in_child_topic)
{
  resolved_topics_[0] = node_handle_.resolveName(in_parent_topic);
  resolved_topics_[1] = node_handle_.resolveName(in_child_topic);
  if (resolved_topics_[0] == resolved_topics_[1])
    ROS_WARN(
        "[%s] points_parent_src and points_child_src both resolve to %s: every cloud would be paired with "
        "itself, and that cannot be calibrated. Set them to the two LiDARs' topics "
        "(rosrun: _points_parent_src:=... _points_child_src:=...; roslaunch: points_parent_src:=... "
        "points_child_src:=...).",
        LogName(), resolved_topics_[0].c_str());
}

void ROSOstrelApp::CloudCallback(int in_index, const sensor_msgs::PointCloud2::ConstPtr& in_cloud_msg)
{
  last_stamp_[in_index] = in_cloud_msg->header.stamp.toSec();
  ++clouds_since_check_[in_index];
  cloud_pairing_->Add(in_index, in_cloud_msg);
}

void ROSOstrelApp::CheckPairing(const ros::WallTimerEvent&)
{
  const bool parent_silent = clouds_since_check_[0] == 0;
  const bool child_silent = clouds_since_check_[1] == 0;
  const int count = pair_step_->calibration().count();
  for (int silent = 0; silent < 2; ++silent)
  {
    const int other = 1 - silent;
    if (clouds_since_check_[silent] == 0 && clouds_since_check_[other] > 0)
      ROS_WARN(
          "[%s] No %s cloud on %s in the last %.0f s, while %s brought %d: is that driver running, and is the "
          "topic name right? %s",
          LogName(), silent == 0 ? "parent" : "child", resolved_topics_[silent].c_str(), kPairingCheckSeconds,
          resolved_topics_[other].c_str(), clouds_since_check_[other], KnownCloudTopics().c_str());
  }
  // Said once per silence, not every few seconds while it lasts.
  if (parent_silent && child_silent && !silence_reported_)
  {
    silence_reported_ = true;
    if (count == 0)
      ROS_WARN(
          "[%s] No cloud on %s or %s in the last %.0f s: are the drivers (or the bag) running, and are the "
          "topic names right? %s",
          LogName(), resolved_topics_[0].c_str(), resolved_topics_[1].c_str(), kPairingCheckSeconds,
          KnownCloudTopics().c_str());
    else if (count <= ostrel::kRegisteredPairs)
      ROS_WARN(
          "[%s] No cloud for %.0f s after pair %d: %d more pairs are needed before the mean is formed at pair "
          "%d. Has the bag ended? Play a longer recording, or this one again.",
          LogName(), kPairingCheckSeconds, count - 1, ostrel::kRegisteredPairs + 1 - count, ostrel::kRegisteredPairs);
  }
  if (!parent_silent || !child_silent)
    silence_reported_ = false;
  // Clocks that disagree by more than the synchroniser's queue spans stall it silently.
  if (pairs_since_check_ == 0 && clouds_since_check_[0] > 0 && clouds_since_check_[1] > 0)
    ROS_WARN(
        "[%s] No pair matched in the last %.0f s although both topics deliver: newest parent stamp %.6f, "
        "child stamp %.6f (%.3f s apart). Pairs are matched by stamp: do the two clocks agree?",
        LogName(), kPairingCheckSeconds, last_stamp_[0], last_stamp_[1], std::fabs(last_stamp_[0] - last_stamp_[1]));
  pairs_since_check_ = 0;
  clouds_since_check_[0] = clouds_since_check_[1] = 0;
}

void ROSOstrelApp::ReportFinish(const ostrel::CalibrationResult& in_result)
{
  if (settings_.shutdown_when_done)
    exit_status_ = in_result.verdict.pass ? 0 : 2;
  LogLines(ostrel::DescribeFinish(in_result));
  const ostrel::ResultLocation location = ostrel::SaveResult(settings_.result_file, in_result);
  if (!location.path.empty() && location.failure.empty())
    ROS_INFO("[%s] Result written to %s", LogName(), location.path.c_str());
  else if (!location.path.empty())
    ROS_ERROR("[%s] Could not write result_file %s: %s", LogName(), location.path.c_str(), location.failure.c_str());
  LogLines(ostrel::CompletionLines(in_result, location));
  result_ = in_result;
  result_location_ = location;
  complete_ = true;
  if (settings_.shutdown_when_done)
  {
    ROS_INFO("[%s] Calibration done: shutting down (shutdown_when_done), exit status %d", LogName(),
             exit_status_.load());
    ros::shutdown();
  }
  else
    ROS_INFO(
        "[%s] Calibration done: the result above is final. The node goes on applying it to every pair and "
        "publishing the merged cloud; stop it (Ctrl-C) when you have seen enough.",
        LogName());
}

void ROSOstrelApp::BroadcastCurrentGuess(const ros::Time& in_stamp, const Eigen::Matrix4f& in_T_parent_child)
{
  // tf2 refuses a frame as its own parent and unnamed frames.
  if (parent_frame_.empty() || child_frame_.empty() || parent_frame_ == child_frame_)
  {
    ROS_WARN_ONCE(
        "[%s] Not broadcasting the estimate: parent frame '%s' and child frame '%s' must be two "
        "different names",
        LogName(), parent_frame_.c_str(), child_frame_.c_str());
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
  registering_ = true;
  ostrel::PairStepResult step =
      pair_step_->Add(ostrel::ToCloudMessage(*in_parent_cloud_msg), ostrel::ToCloudMessage(*in_child_cloud_msg));
  registering_ = false;
  pairs_counted_ = pair_step_->calibration().count();
  LogLines(step.lines);
  if (step.skipped || step.held)
    return;
  parent_frame_ = step.parent->header.frame_id;  // as reported: a name tf2 would refuse is replaced
  child_frame_ = step.child->header.frame_id;
  ostrel::WriteReport(std::cout, step);

  Cloud::Ptr output_cloud(new Cloud);
  ostrel::MergeClouds(*step.child, *step.parent, step.answer, *output_cloud);
  const ros::Time output_stamp = pcl_conversions::fromPCL(output_cloud->header).stamp;
  // Publishing holds two more copies of the merged cloud (the message and its
  // serialized bytes); the inputs are let go first so that the peak stays low.
  step.parent.reset();
  step.child.reset();
  PublishCloud(calibrated_cloud_publisher_, std::move(output_cloud));
  if (tf_broadcaster_)
    BroadcastCurrentGuess(output_stamp, step.answer);
  // After the pair's cloud and transform have gone out: shutdown_when_done ends the node here.
  if (step.outcome.result)
    ReportFinish(*step.outcome.result);
}
