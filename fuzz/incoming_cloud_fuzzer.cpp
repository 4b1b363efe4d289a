// libFuzzer entry point over ostrel::ConvertIncomingCloud.
//
// Input layout (little-endian; a short input reads as zeros past its end):
//   u8  flags          bit 0: is_bigendian, bit 1: raw geometry
//   u8  is_dense
//   u32 seq, u32 stamp.sec, u32 stamp.nsec
//   u8  frame_id length (mod 33), then its bytes
//   u8  field count (mod 17), then per field:
//       u8 name   (mod 8: x y z intensity ring t "" or u8 length (mod 17) + bytes)
//       u8 datatype (any value, invalid ones included)
//       u8 offset (0xff: a u32 follows), u8 count (0xff: a u32 follows)
//   raw geometry:     u32 height, u32 width, u32 point_step, u32 row_step
//   derived geometry: u8 point_step, u8 height, u8 row padding, i8 width delta, i8 row_step delta;
//                     width is what the data holds for that height, so consistent messages are common
//   the remaining bytes are the data.
// make_corpus.py writes seeds in this layout.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <pcl/console/print.h>

#include "ostrel/frontend/incoming_cloud.h"

namespace
{
class ByteReader
{
public:
  ByteReader(const std::uint8_t* in_data, std::size_t in_size) : data_(in_data), size_(in_size) {}

  std::uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }

  std::uint32_t U32()
  {
    std::uint32_t value = 0;
    for (int byte = 0; byte < 4; ++byte)
      value |= std::uint32_t{U8()} << (8 * byte);
    return value;
  }

  // A small value with an escape to the full 32-bit range.
  std::uint32_t SmallOrU32()
  {
    const std::uint8_t small = U8();
    return small == 0xff ? U32() : small;
  }

  std::string Bytes(std::size_t in_count)
  {
    std::string out;
    while (out.size() < in_count && pos_ < size_)
      out.push_back(static_cast<char>(data_[pos_++]));
    return out;
  }

  std::size_t Remaining() const { return size_ - pos_; }

  const std::uint8_t* Rest() const { return data_ + pos_; }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

std::uint32_t ClampToU32(std::int64_t in_value)
{
  if (in_value < 0)
    return 0;
  return in_value > std::int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<std::uint32_t>(in_value);
}

ostrel::CloudMessage DecodeMessage(const std::uint8_t* in_data, std::size_t in_size)
{
  ByteReader reader(in_data, in_size);
  ostrel::CloudMessage msg;
  const std::uint8_t flags = reader.U8();
  msg.is_bigendian = (flags & 1) != 0;
  msg.is_dense = reader.U8() == 1;  // as a ROS message's byte converts
  reader.U32();                     // a ROS 1 sequence number, which nothing reads
  const std::uint32_t sec = reader.U32();
  msg.stamp_ns = std::int64_t{sec} * 1000000000 + reader.U32();
  msg.frame_id = reader.Bytes(reader.U8() % 33);

  static const char* const kNames[] = {"x", "y", "z", "intensity", "ring", "t", ""};
  const std::size_t field_count = reader.U8() % 17;
  for (std::size_t i = 0; i < field_count; ++i)
  {
    ostrel::CloudField field;
    const std::uint8_t name = reader.U8() % 8;
    field.name = name < 7 ? std::string(kNames[name]) : reader.Bytes(reader.U8() % 17);
    field.datatype = reader.U8();
    field.offset = reader.SmallOrU32();
    field.count = reader.SmallOrU32();
    msg.fields.push_back(field);
  }

  if ((flags & 2) != 0)
  {
    msg.height = reader.U32();
    msg.width = reader.U32();
    msg.point_step = reader.U32();
    msg.row_step = reader.U32();
    msg.data.assign(reader.Rest(), reader.Rest() + reader.Remaining());
    return msg;
  }
  msg.point_step = reader.U8();
  msg.height = reader.U8();
  const std::uint32_t row_padding = reader.U8();
  const auto width_delta = static_cast<std::int8_t>(reader.U8());
  const auto row_delta = static_cast<std::int8_t>(reader.U8());
  msg.data.assign(reader.Rest(), reader.Rest() + reader.Remaining());

  const std::uint64_t row_bytes = msg.data.size() / (msg.height == 0 ? 1 : msg.height);
  const std::uint64_t width =
      msg.point_step == 0 || row_bytes < row_padding ? 0 : (row_bytes - row_padding) / msg.point_step;
  msg.width = ClampToU32(static_cast<std::int64_t>(width) + width_delta);
  msg.row_step = ClampToU32(static_cast<std::int64_t>(msg.point_step) * msg.width + row_padding + row_delta);
  return msg;
}

// --- the oracle: sensor_msgs/PointCloud2 read as its message definition says -----------
//
// Point (row, col) starts at row * row_step + col * point_step in data; a field
// lies at its offset within the point and holds count elements of its datatype.
// The oracle does not ask how the converter picks a field: where a message
// names x (or y, z, intensity) more than once, any FLOAT32 entry of that name
// is a right answer.

constexpr std::uint8_t kFloat32 = 7;  // sensor_msgs/PointField FLOAT32

std::uint64_t PointStart(const ostrel::CloudMessage& msg, std::uint32_t row, std::uint32_t col)
{
  return std::uint64_t{row} * msg.row_step + std::uint64_t{col} * msg.point_step;
}

// One float element. The node takes big-endian clouds as they come (a documented
// limit), so both are read in the machine's little-endian order.
std::uint32_t Float32Bits(const ostrel::CloudMessage& msg, std::uint64_t point_start, const ostrel::CloudField& field)
{
  std::uint32_t bits;
  std::memcpy(&bits, msg.data.data() + point_start + field.offset, sizeof bits);
  return bits;
}

// The entries a float member may come from: FLOAT32, one element (a count of 0,
// as some drivers write, read as one), inside the point.
std::vector<const ostrel::CloudField*> FloatEntries(const ostrel::CloudMessage& msg, const char* in_name)
{
  std::vector<const ostrel::CloudField*> entries;
  for (const ostrel::CloudField& field : msg.fields)
    if (field.name == in_name && field.datatype == kFloat32 && field.count <= 1 &&
        std::uint64_t{field.offset} + 4 <= msg.point_step)
      entries.push_back(&field);
  return entries;
}

bool MatchesAnEntry(const ostrel::CloudMessage& msg, std::uint64_t point_start,
                    const std::vector<const ostrel::CloudField*>& entries, std::uint32_t bits)
{
  for (const ostrel::CloudField* field : entries)
    if (Float32Bits(msg, point_start, *field) == bits)
      return true;
  return false;
}

// Finite, but beyond the 10 km a coordinate may reach (the top README states it).
bool IsFar(float value)
{
  return std::isfinite(value) && std::fabs(value) > 1.0e4f;
}

bool AnyFarEntry(const ostrel::CloudMessage& msg, std::uint64_t point_start,
                 const std::vector<const ostrel::CloudField*>& entries)
{
  for (const ostrel::CloudField* field : entries)
  {
    const std::uint32_t bits = Float32Bits(msg, point_start, *field);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    if (IsFar(value))
      return true;
  }
  return false;
}

std::uint32_t FloatBits(float in_value)
{
  std::uint32_t bits;
  std::memcpy(&bits, &in_value, sizeof bits);
  return bits;
}

// Traps unless `cloud` is what an accepted `msg` holds.
void CheckAcceptedCloud(const ostrel::CloudMessage& msg, const pcl::PointCloud<pcl::PointXYZI>& cloud,
                        bool in_needs_points)
{
  const std::uint64_t expected_points = std::uint64_t{msg.width} * msg.height;
  if (cloud.size() != expected_points || cloud.width != msg.width || cloud.height != msg.height)
    __builtin_trap();

  const char* const members[] = {"x", "y", "z", "intensity"};
  std::vector<const ostrel::CloudField*> entries[4];
  for (int i = 0; i < 4; ++i)
    entries[i] = FloatEntries(msg, members[i]);
  if (entries[0].empty() || entries[1].empty() || entries[2].empty())
    __builtin_trap();

  bool any_finite = false;
  bool any_non_finite = false;
  // Zero-width rows hold nothing to compare, however many there are.
  for (std::uint32_t row = 0; msg.width != 0 && row < msg.height; ++row)
  {
    for (std::uint32_t col = 0; col < msg.width; ++col)
    {
      const std::uint64_t start = PointStart(msg, row, col);
      if (start + msg.point_step > msg.data.size())
        __builtin_trap();
      const pcl::PointXYZI& point = cloud[std::size_t{row} * msg.width + col];
      const float values[] = {point.x, point.y, point.z, point.intensity};
      // A point with a finite coordinate beyond the reach comes out as a missing return: x, y, z all NaN.
      const bool dropped = std::isnan(point.x) && std::isnan(point.y) && std::isnan(point.z) &&
                           (AnyFarEntry(msg, start, entries[0]) || AnyFarEntry(msg, start, entries[1]) ||
                            AnyFarEntry(msg, start, entries[2]));
      for (int i = dropped ? 3 : 0; i < 4; ++i)
      {
        // Without an intensity entry the member keeps its default value.
        const bool right = entries[i].empty() ? FloatBits(values[i]) == 0
                                              : MatchesAnEntry(msg, start, entries[i], FloatBits(values[i]));
        if (!right)
          __builtin_trap();
      }
      if (IsFar(point.x) || IsFar(point.y) || IsFar(point.z))
        __builtin_trap();
      const bool finite = std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z);
      any_finite = any_finite || finite;
      any_non_finite = any_non_finite || !finite;
    }
  }
  if (any_non_finite && cloud.is_dense)
    __builtin_trap();
  if (in_needs_points && !any_finite)
    __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  // Every message without intensity would print a PCL warning.
  static const bool quiet = [] {
    pcl::console::setVerbosityLevel(pcl::console::L_ERROR);
    return true;
  }();
  (void)quiet;

  const ostrel::CloudMessage msg = DecodeMessage(data, size);
  const bool defect = !ostrel::FindMessageDefect(msg).empty();

  pcl::PointCloud<pcl::PointXYZI> strict_cloud;
  const std::string strict = ostrel::ConvertIncomingCloud(msg, strict_cloud, true);
  pcl::PointCloud<pcl::PointXYZI> lenient_cloud;
  const std::string lenient = ostrel::ConvertIncomingCloud(msg, lenient_cloud, false);

  // Refusing fewer points can only accept more, and a malformed message never.
  if ((strict.empty() && !lenient.empty()) || (defect && lenient.empty()))
    __builtin_trap();
  if (strict.empty())
    CheckAcceptedCloud(msg, strict_cloud, true);
  if (lenient.empty())
    CheckAcceptedCloud(msg, lenient_cloud, false);

  // Whatever the frame is called, what is reported and said holds no control character and names a frame.
  ostrel::PairNotes notes;
  std::string said = ostrel::ConvertIncomingPair(msg, msg, strict_cloud, lenient_cloud, true, &notes);
  if (said.empty() && (notes.parent_frame.empty() || notes.child_frame.empty()))
    __builtin_trap();
  for (const std::string& warning : notes.warnings)
    said += warning;
  for (const std::string* text : {&said, &notes.parent_frame, &notes.child_frame})
    for (const char c : *text)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        __builtin_trap();
  return 0;
}
