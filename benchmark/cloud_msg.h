#ifndef OSTREL_BENCHMARK_CLOUD_MSG_H
#define OSTREL_BENCHMARK_CLOUD_MSG_H

#include <cstring>
#include <string>

#include <sensor_msgs/PointCloud2.h>

#include "scene.h"

namespace bench
{
// The topics of the bag of the floor's pairs (ostrel_benchmark_bag) that ostrel_calibrate reads.
inline const char* const kBagParentTopic = "/parent/points";
inline const char* const kBagChildTopic = "/child/points";

// The packed 16-byte x, y, z, intensity layout most LiDAR drivers publish.
inline sensor_msgs::PointCloud2 MakeCloudMsg(const Points& points, const std::string& frame_id)
{
  sensor_msgs::PointCloud2 msg;
  msg.header.frame_id = frame_id;
  msg.height = 1;
  msg.width = static_cast<std::uint32_t>(points.size());
  const char* names[] = {"x", "y", "z", "intensity"};
  for (std::uint32_t i = 0; i < 4; ++i)
  {
    sensor_msgs::PointField field;
    field.name = names[i];
    field.offset = 4 * i;
    field.datatype = sensor_msgs::PointField::FLOAT32;
    field.count = 1;
    msg.fields.push_back(field);
  }
  msg.is_bigendian = false;
  msg.point_step = sizeof(Point);
  msg.row_step = msg.point_step * msg.width;
  msg.data.resize(points.size() * sizeof(Point));
  std::memcpy(msg.data.data(), points.data(), msg.data.size());
  msg.is_dense = true;
  return msg;
}
}  // namespace bench

#endif  // OSTREL_BENCHMARK_CLOUD_MSG_H
