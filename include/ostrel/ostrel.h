#ifndef OSTREL_OSTREL_H
#define OSTREL_OSTREL_H

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <message_filters/subscriber.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>
#include <tf2_ros/static_transform_broadcaster.h>
#include <Eigen/Core>

#include "ostrel/frontend/pair_step.h"
#include "ostrel/frontend/parameters.h"
#include "ostrel/ros1_cloud_pairing.h"

// Calibrates the mounting of a child LiDAR against a parent LiDAR: every
// time-matched pair of clouds is registered with NDT until enough estimates
// are averaged, after which the mean is applied to every pair. The calibration
// itself is the shared pair step; this class wires it to ROS.
class ROSOstrelApp
{
  ros::NodeHandle node_handle_;
  ros::Publisher calibrated_cloud_publisher_;

  // Every parameter as read at start-up; the calibration's part lives on in pair_step_.
  ostrel::FrontendSettings settings_;

  std::string parent_frame_;
  std::string child_frame_;

  // The calibration state and its schedule, shared with every front end.
  std::unique_ptr<ostrel::PairStep> pair_step_;

  message_filters::Subscriber<sensor_msgs::PointCloud2>* cloud_parent_subscriber_;
  message_filters::Subscriber<sensor_msgs::PointCloud2>* cloud_child_subscriber_;
  // Matches the two topics' clouds by stamp, as every front end does, and starts over when stamps jump back.
  std::unique_ptr<ostrel::Ros1CloudPairing> cloud_pairing_;

  // Per topic (0 parent, 1 child): the last stamp seen, and the clouds and pairs since the last check
  // that pairs are still matched.
  double last_stamp_[2] = {0.0, 0.0};
  int clouds_since_check_[2] = {0, 0};
  int pairs_since_check_ = 0;
  bool silence_reported_ = false;
  std::string resolved_topics_[2];
  ros::WallTimer pairing_check_timer_;

  // What the process ends with: 0, or 2 when shutdown_when_done ended it on a failed verdict.
  std::atomic<int> exit_status_{0};
  // For a stop that cannot wait for the callback in progress: whether it is registering a pair,
  // and the calibration's count of pairs when it last was not.
  std::atomic<bool> registering_{false};
  std::atomic<int> pairs_counted_{0};

  // The finished calibration and where it was saved, said again when the node ends.
  std::optional<ostrel::CalibrationResult> result_;
  ostrel::ResultLocation result_location_;
  std::atomic<bool> complete_{false};  // result_ is set and stays so: the stop watch may read it

  // The estimate as a live transform, when asked for.
  std::unique_ptr<tf2_ros::StaticTransformBroadcaster> tf_broadcaster_;

  void PointsCallback(const sensor_msgs::PointCloud2::ConstPtr& in_parent_cloud_msg,
                      const sensor_msgs::PointCloud2::ConstPtr& in_child_cloud_msg);

  void InitializeROSIo(ros::NodeHandle& in_private_handle);

  // The name the node's lines start with, read before any line that carries it.
  void ReadLogName(ros::NodeHandle& in_private_handle);
  void ReadParameters(ros::NodeHandle& in_private_handle);
  void WarnIfOneTopic(const std::string& in_parent_topic, const std::string& in_child_topic);
  void CloudCallback(int in_index, const sensor_msgs::PointCloud2::ConstPtr& in_cloud_msg);
  void CheckPairing(const ros::WallTimerEvent& in_event);

  void PublishCloud(const ros::Publisher& in_publisher,
                    pcl::PointCloud<pcl::PointXYZI>::ConstPtr in_cloud_to_publish_ptr);

  void ReportFinish(const ostrel::CalibrationResult& in_result);
  void LogEnd() const;
  // Ends the process, once the grace has passed, when ROS shuts down while a pair is still being registered.
  void WatchStop(const std::atomic<bool>& spun);
  void BroadcastCurrentGuess(const ros::Time& in_stamp, const Eigen::Matrix4f& in_T_parent_child);

public:
  void Run();
  int exit_status() const { return exit_status_; }

  ROSOstrelApp();
};

#endif  // OSTREL_OSTREL_H
