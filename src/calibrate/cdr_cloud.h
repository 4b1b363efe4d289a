#ifndef OSTREL_CALIBRATE_CDR_CLOUD_H
#define OSTREL_CALIBRATE_CDR_CLOUD_H

#include <cstddef>
#include <cstdint>

#include "ostrel/frontend/cloud_message.h"

namespace ostrel_calibrate
{
// A ROS 2 sensor_msgs/msg/PointCloud2 serialized as plain CDR (either byte
// order, as its encapsulation header says) as the message the front-end layer
// reads. Throws std::runtime_error saying what is wrong with the bytes.
ostrel::CloudMessage DecodeCdrCloud(const std::uint8_t* bytes, std::size_t size);
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_CDR_CLOUD_H
