/*
 * Moves clouds and transforms between DDS C samples and the program's own structs. Reading copies
 * everything out, because the samples are only on loan from the reader and go back before
 * TakeClouds returns. Writing borrows instead: the sample's pointers lead into the caller's
 * strings and point data and into local vectors, which all outlive the dds_write call.
 */
#include "cloud_sample.h"

#include <array>

#include "tf2_msgs/msg/TFMessage.h"

namespace ostrel_ros2
{
namespace
{
constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

std::int64_t StampOf(const builtin_interfaces_msg_dds__Time_& time)
{
  return static_cast<std::int64_t>(time.sec_) * kNanosecondsPerSecond + time.nanosec_;
}

builtin_interfaces_msg_dds__Time_ TimeOf(std::int64_t stamp_ns)
{
  builtin_interfaces_msg_dds__Time_ time;
  std::int64_t seconds = stamp_ns / kNanosecondsPerSecond;
  std::int64_t rest = stamp_ns % kNanosecondsPerSecond;
  // Division rounds toward zero, but nanosec_ is unsigned and cannot hold a negative rest. A stamp
  // of -1 gives 0 s and -1 ns, which becomes -1 s and 999999999 ns; StampOf turns that back into
  // -1.
  if (rest < 0)
  {
    --seconds;
    rest += kNanosecondsPerSecond;
  }
  time.sec_ = static_cast<std::int32_t>(seconds);
  time.nanosec_ = static_cast<std::uint32_t>(rest);
  return time;
}

std::string Text(const char* text)
{
  // Building a std::string from a null pointer is undefined, so an unset C string becomes an empty
  // one.
  return text ? text : "";
}

// The C types hold non-const pointers even for data that is only read while writing.
char* Writable(const std::string& text)
{
  return const_cast<char*>(text.c_str());
}
}  // namespace

ostrel::CloudMessage FromSample(const sensor_msgs_msg_dds__PointCloud2_& sample)
{
  ostrel::CloudMessage cloud;
  cloud.stamp_ns = StampOf(sample.header_.stamp_);
  cloud.frame_id = Text(sample.header_.frame_id_);
  cloud.height = sample.height_;
  cloud.width = sample.width_;
  cloud.fields.reserve(sample.fields_._length);
  for (std::uint32_t i = 0; i < sample.fields_._length; ++i)
  {
    const sensor_msgs_msg_dds__PointField_& field = sample.fields_._buffer[i];
    cloud.fields.push_back({Text(field.name_), field.offset_, field.datatype_, field.count_});
  }
  cloud.is_bigendian = sample.is_bigendian_;
  cloud.point_step = sample.point_step_;
  cloud.row_step = sample.row_step_;
  cloud.data.assign(sample.data_._buffer, sample.data_._buffer + sample.data_._length);
  cloud.is_dense = sample.is_dense_;
  return cloud;
}

std::vector<ostrel::CloudMessage::ConstPtr> TakeClouds(dds_entity_t reader)
{
  std::vector<ostrel::CloudMessage::ConstPtr> clouds;
  constexpr int kBatch = 8;
  for (;;)
  {
    // Null entries ask dds_take to lend its own samples instead of filling memory supplied here,
    // so the array has to start out null in every round.
    std::array<void*, kBatch> samples{};
    std::array<dds_sample_info_t, kBatch> infos;
    const dds_return_t count = dds_take(reader, samples.data(), infos.data(), kBatch, kBatch);
    // Zero means nothing is waiting and a negative count is an error; either way the clouds from
    // earlier rounds are still returned.
    if (count <= 0)
      break;
    // A sample without valid_data reports only a state change, such as a writer going away, and
    // holds no cloud to copy.
    for (dds_return_t i = 0; i < count; ++i)
      if (infos[i].valid_data)
        clouds.push_back(std::make_shared<ostrel::CloudMessage>(
            FromSample(*static_cast<const sensor_msgs_msg_dds__PointCloud2_*>(samples[i]))));
    // The loan ends only after the copies above are made, as the sample pointers must not be used
    // afterwards.
    dds_return_loan(reader, samples.data(), count);
    // A short batch means the reader was emptied. With 11 clouds waiting the rounds take 8 and 3
    // and stop; with exactly 8 a second take finds none.
    if (count < kBatch)
      break;
  }
  return clouds;
}

dds_return_t WriteCloud(dds_entity_t writer, const ostrel::CloudMessage& cloud)
{
  std::vector<sensor_msgs_msg_dds__PointField_> fields(cloud.fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i)
    fields[i] = {Writable(cloud.fields[i].name), cloud.fields[i].offset, cloud.fields[i].datatype,
                 cloud.fields[i].count};
  // Zero initialisation leaves the sequences' _release flags false, so the buffers stay owned by
  // this function and the caller.
  sensor_msgs_msg_dds__PointCloud2_ sample{};
  sample.header_.stamp_ = TimeOf(cloud.stamp_ns);
  sample.header_.frame_id_ = Writable(cloud.frame_id);
  sample.height_ = cloud.height;
  sample.width_ = cloud.width;
  sample.fields_._length = sample.fields_._maximum = static_cast<std::uint32_t>(fields.size());
  sample.fields_._buffer = fields.data();
  sample.is_bigendian_ = cloud.is_bigendian;
  sample.point_step_ = cloud.point_step;
  sample.row_step_ = cloud.row_step;
  sample.data_._length = sample.data_._maximum = static_cast<std::uint32_t>(cloud.data.size());
  sample.data_._buffer = const_cast<std::uint8_t*>(cloud.data.data());
  sample.is_dense_ = cloud.is_dense;
  return dds_write(writer, &sample);
}

dds_return_t WriteTransforms(dds_entity_t writer, const std::vector<StampedTransform>& transforms)
{
  std::vector<geometry_msgs_msg_dds__TransformStamped_> entries(transforms.size());
  for (std::size_t i = 0; i < transforms.size(); ++i)
  {
    const StampedTransform& in = transforms[i];
    geometry_msgs_msg_dds__TransformStamped_& out = entries[i];
    out.header_.stamp_ = TimeOf(in.stamp_ns);
    out.header_.frame_id_ = Writable(in.parent_frame);
    out.child_frame_id_ = Writable(in.child_frame);
    out.transform_.translation_ = {in.translation.x(), in.translation.y(), in.translation.z()};
    out.transform_.rotation_ = {in.rotation_xyzw[0], in.rotation_xyzw[1], in.rotation_xyzw[2], in.rotation_xyzw[3]};
  }
  tf2_msgs_msg_dds__TFMessage_ message{};
  // An empty list is still written, as a message with no transforms.
  message.transforms_._length = message.transforms_._maximum = static_cast<std::uint32_t>(entries.size());
  message.transforms_._buffer = entries.data();
  return dds_write(writer, &message);
}
}  // namespace ostrel_ros2
