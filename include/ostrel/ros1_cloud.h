#ifndef OSTREL_ROS1_CLOUD_H
#define OSTREL_ROS1_CLOUD_H

#include <utility>

#include <sensor_msgs/PointCloud2.h>

#include "ostrel/frontend/cloud_message.h"

namespace ostrel
{
namespace detail
{
template <typename Message, typename Data>
CloudMessage FromRos1(Message& msg, Data&& take_data)
{
  CloudMessage cloud;
  cloud.stamp_ns = static_cast<std::int64_t>(msg.header.stamp.toNSec());
  cloud.frame_id = msg.header.frame_id;
  cloud.height = msg.height;
  cloud.width = msg.width;
  cloud.fields.reserve(msg.fields.size());
  for (const sensor_msgs::PointField& field : msg.fields)
    cloud.fields.push_back({field.name, field.offset, field.datatype, field.count});
  cloud.is_bigendian = msg.is_bigendian != 0;
  cloud.point_step = msg.point_step;
  cloud.row_step = msg.row_step;
  take_data(msg.data, cloud.data);
  // PCL's conversion takes a cloud as dense only for the value 1.
  cloud.is_dense = msg.is_dense == 1;
  return cloud;
}
}  // namespace detail

// A ROS 1 message as the front-end layer reads it. ROS 1's sequence number is dropped: nothing reads it.
inline CloudMessage ToCloudMessage(const sensor_msgs::PointCloud2& msg)
{
  return detail::FromRos1(msg, [](const auto& from, std::vector<std::uint8_t>& to) { to = from; });
}

// The same for a message that is no longer needed: its data is moved, not copied.
inline CloudMessage ToCloudMessage(sensor_msgs::PointCloud2&& msg)
{
  return detail::FromRos1(msg, [](auto& from, std::vector<std::uint8_t>& to) { to = std::move(from); });
}
}  // namespace ostrel

#endif  // OSTREL_ROS1_CLOUD_H
