#include "cdr_cloud.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel_calibrate
{
namespace
{
// Reads plain CDR: each value aligned to its own size, counted from the end of
// the four-byte encapsulation header.
class CdrStream
{
public:
  CdrStream(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size)
  {
    if (size < 4)
      throw std::runtime_error("shorter than its CDR encapsulation header");
    if (bytes[0] != 0 || bytes[1] > 1)
      throw std::runtime_error("not plain CDR (encapsulation " + std::to_string(bytes[0]) + " " +
                               std::to_string(bytes[1]) + ")");
    little_endian_ = bytes[1] == 1;
    at_ = 4;
  }

  std::uint8_t Byte()
  {
    Need(1);
    return bytes_[at_++];
  }

  std::uint32_t Uint32()
  {
    at_ += (4 - (at_ - 4) % 4) % 4;
    Need(4);
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
      value |= std::uint32_t{bytes_[at_ + (little_endian_ ? i : 3 - i)]} << (8 * i);
    at_ += 4;
    return value;
  }

  // A CDR string counts its terminating NUL, which the text leaves out.
  std::string String()
  {
    const std::uint32_t length = Uint32();
    Need(length);
    const char* text = reinterpret_cast<const char*>(bytes_ + at_);
    at_ += length;
    return std::string(text, length > 0 && text[length - 1] == '\0' ? length - 1 : length);
  }

  void Bytes(std::vector<std::uint8_t>& out)
  {
    const std::uint32_t length = Uint32();
    Need(length);
    out.assign(bytes_ + at_, bytes_ + at_ + length);
    at_ += length;
  }

  // Each element takes at least `element_size` bytes: a count beyond what is left is a lie.
  std::uint32_t Count(std::size_t element_size)
  {
    const std::uint32_t count = Uint32();
    if (count > (size_ - at_) / element_size)
      throw std::runtime_error("a sensor_msgs/msg/PointCloud2 whose lengths run past its end");
    return count;
  }

private:
  void Need(std::size_t count) const
  {
    if (at_ > size_ || count > size_ - at_)
      throw std::runtime_error("a sensor_msgs/msg/PointCloud2 whose lengths run past its end");
  }

  const std::uint8_t* bytes_;
  std::size_t size_;
  std::size_t at_ = 0;
  bool little_endian_ = true;
};
}  // namespace

ostrel::CloudMessage DecodeCdrCloud(const std::uint8_t* bytes, std::size_t size)
{
  CdrStream in(bytes, size);
  ostrel::CloudMessage cloud;
  // ROS 2 seconds are signed, ROS 1's are not: a stamp before 1970 has no ROS 1 time to become.
  const auto sec = static_cast<std::int32_t>(in.Uint32());
  if (sec < 0)
    throw std::runtime_error("a header stamp before 1970 (sec " + std::to_string(sec) +
                             "), which ROS 1 time cannot hold");
  const std::uint32_t nanosec = in.Uint32();
  cloud.stamp_ns = std::int64_t{sec} * 1000000000 + nanosec;
  cloud.frame_id = in.String();
  cloud.height = in.Uint32();
  cloud.width = in.Uint32();
  // A field is at least its name's length, offset, datatype and count.
  cloud.fields.resize(in.Count(4 + 4 + 1 + 4));
  for (ostrel::CloudField& field : cloud.fields)
  {
    field.name = in.String();
    field.offset = in.Uint32();
    field.datatype = in.Byte();
    field.count = in.Uint32();
  }
  cloud.is_bigendian = in.Byte() != 0;
  cloud.point_step = in.Uint32();
  cloud.row_step = in.Uint32();
  in.Bytes(cloud.data);
  // PCL's conversion takes a cloud as dense only for the value 1.
  cloud.is_dense = in.Byte() == 1;
  return cloud;
}
}  // namespace ostrel_calibrate
