#ifndef OSTREL_FRONTEND_CLOUD_MESSAGE_H
#define OSTREL_FRONTEND_CLOUD_MESSAGE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrel
{
// One field of a point, laid out as ROS's PointField (the same datatype codes).
struct CloudField
{
  enum Datatype : std::uint8_t
  {
    kInt8 = 1,
    kUint8 = 2,
    kInt16 = 3,
    kUint16 = 4,
    kInt32 = 5,
    kUint32 = 6,
    kFloat32 = 7,
    kFloat64 = 8,
  };
  std::string name;
  std::uint32_t offset = 0;
  std::uint8_t datatype = 0;
  std::uint32_t count = 0;
};

// A point cloud as it arrives, before any check: the fields of a PointCloud2
// with no middleware's types in them. Every front end converts its messages
// (ROS 1, ROS 2's CDR, a PCD file) into this at its edge, and the front-end
// layer checks and reads nothing else.
struct CloudMessage
{
  std::int64_t stamp_ns = 0;  // the header's stamp, in nanoseconds since the epoch
  std::string frame_id;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::vector<CloudField> fields;
  bool is_bigendian = false;
  std::uint32_t point_step = 0;
  std::uint32_t row_step = 0;
  std::vector<std::uint8_t> data;
  bool is_dense = false;

  typedef std::shared_ptr<const CloudMessage> ConstPtr;
};
}  // namespace ostrel

#endif  // OSTREL_FRONTEND_CLOUD_MESSAGE_H
