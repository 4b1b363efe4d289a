#ifndef OSTREL_ROS2_CLOUD_SAMPLE_H
#define OSTREL_ROS2_CLOUD_SAMPLE_H

#include <cstdint>
#include <string>
#include <vector>

#include <dds/dds.h>
#include <Eigen/Core>

#include "ostrel/frontend/cloud_message.h"
#include "sensor_msgs/msg/PointCloud2.h"

namespace ostrel_ros2
{
// A received sensor_msgs/msg/PointCloud2 as the plain cloud message, copied.
ostrel::CloudMessage FromSample(const sensor_msgs_msg_dds__PointCloud2_& sample);

// Takes every cloud waiting in `reader`, oldest first.
std::vector<ostrel::CloudMessage::ConstPtr> TakeClouds(dds_entity_t reader);

// Publishes `cloud` on `writer` without copying its points.
dds_return_t WriteCloud(dds_entity_t writer, const ostrel::CloudMessage& cloud);

// One transform of a tf2_msgs/msg/TFMessage, the child's pose in the parent's frame.
struct StampedTransform
{
  std::int64_t stamp_ns = 0;
  std::string parent_frame;
  std::string child_frame;
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
  Eigen::Vector4d rotation_xyzw = Eigen::Vector4d(0, 0, 0, 1);
};

// Publishes `transforms` as one TFMessage on `writer`.
dds_return_t WriteTransforms(dds_entity_t writer, const std::vector<StampedTransform>& transforms);
}  // namespace ostrel_ros2

#endif  // OSTREL_ROS2_CLOUD_SAMPLE_H
