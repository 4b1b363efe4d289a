#ifndef OSTREL_OSTREL_H
#define OSTREL_OSTREL_H

#include <memory>
#include <string>

#include <Eigen/Core>
#include <message_filters/subscriber.h>
#include <message_filters/sync_policies/approximate_time.h>
#include <message_filters/synchronizer.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>
#include <tf2_ros/static_transform_broadcaster.h>

#include "ostrel/core/calibration.h"

// Calibrates the mounting of a child LiDAR against a parent LiDAR: every
// time-matched pair of clouds is registered with NDT until enough estimates
// are averaged, after which the mean is applied to every pair.
class ROSOstrelApp
{
  ros::NodeHandle node_handle_;
  ros::Publisher calibrated_cloud_publisher_;

  double voxel_size_;
  double ndt_epsilon_;
  double ndt_step_size_;
  double ndt_resolution_;

  double initial_x_;
  double initial_y_;
  double initial_z_;
  double initial_roll_;
  double initial_pitch_;
  double initial_yaw_;

  int ndt_iterations_;
  int ndt_threads_ = 1;

  std::string parent_frame_;
  std::string child_frame_;

  // The calibration state and its schedule, shared with every front end.
  std::unique_ptr<ostrel::Calibration> calibration_;

  typedef message_filters::sync_policies::ApproximateTime<sensor_msgs::PointCloud2, sensor_msgs::PointCloud2>
      SyncPolicyT;

  message_filters::Subscriber<sensor_msgs::PointCloud2>* cloud_parent_subscriber_;
  message_filters::Subscriber<sensor_msgs::PointCloud2>* cloud_child_subscriber_;
  std::unique_ptr<message_filters::Synchronizer<SyncPolicyT>> cloud_synchronizer_;

  // Per topic (0 parent, 1 child): the newest stamp since the pairing restarted, the last one seen,
  // and the clouds and pairs since the last check that pairs are still matched.
  double newest_stamp_[2];
  double last_stamp_[2] = {0.0, 0.0};
  int clouds_since_check_[2] = {0, 0};
  int pairs_since_check_ = 0;
  ros::WallTimer pairing_check_timer_;

  // What the user gets beyond the report: the result saved to a file, the estimate as a live transform.
  std::string result_file_;
  std::unique_ptr<tf2_ros::StaticTransformBroadcaster> tf_broadcaster_;

  void PointsCallback(const sensor_msgs::PointCloud2::ConstPtr& in_parent_cloud_msg,
                      const sensor_msgs::PointCloud2::ConstPtr& in_child_cloud_msg);

  void InitializeROSIo(ros::NodeHandle& in_private_handle);

  void RestartPairing();
  void CloudCallback(int in_index, const sensor_msgs::PointCloud2::ConstPtr& in_cloud_msg);
  void CheckPairing(const ros::WallTimerEvent& in_event);

  void PublishCloud(const ros::Publisher& in_publisher,
                    pcl::PointCloud<pcl::PointXYZI>::ConstPtr in_cloud_to_publish_ptr);

  void InitializeResultOutputs(ros::NodeHandle& in_private_handle);
  void ReportAveragedEstimates(const ostrel::Verdict& verdict);
  void BroadcastCurrentGuess(const ros::Time& in_stamp, const Eigen::Matrix4f& in_T_parent_child);

public:
  void Run();

  ROSOstrelApp();
};

#endif  // OSTREL_OSTREL_H
