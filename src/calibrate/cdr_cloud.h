#ifndef OSTREL_CALIBRATE_CDR_CLOUD_H
#define OSTREL_CALIBRATE_CDR_CLOUD_H

#include <cstddef>
#include <cstdint>

#include <sensor_msgs/PointCloud2.h>

namespace ostrel_calibrate
{
// A ROS 2 sensor_msgs/msg/PointCloud2 serialized as plain CDR (either byte
// order, as its encapsulation header says) as the ROS 1 message the rest of
// the command reads. ROS 2 headers carry no sequence number: seq is 0.
// Throws std::runtime_error saying what is wrong with the bytes.
sensor_msgs::PointCloud2::Ptr DecodeCdrCloud(const std::uint8_t* bytes, std::size_t size);
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_CDR_CLOUD_H
