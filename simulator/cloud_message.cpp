/*
 * Packs a ray-cast scan into a PointCloud2 message, adding range noise on the way. Both cloud
 * makers size an empty message first, then turn each ray into a fixed-layout record and copy its
 * bytes to its index. The noise generator is passed by reference and moves on with each ray that
 * returned, so the order in which rays are visited decides which draw each one gets.
 */
#include "cloud_message.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

namespace ostrel_sim
{
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "clouds are written in host byte order and declared little endian"
#endif

namespace
{
// The in-memory image of one point, copied whole into the message. The explicit padding puts
// intensity at byte 16, ring at 20 and time at 24; the offsets declared to subscribers are taken
// from here.
struct PointRecord
{
  float x, y, z;
  float padding_after_xyz;
  float intensity;
  std::uint16_t ring;
  std::uint8_t padding_after_ring[2];
  float time;  // declared only for clouds that carry their firing times
  std::uint8_t padding_to_end[4];
};
static_assert(sizeof(PointRecord) == kPointStep, "a point must fill exactly one point_step");

sensor_msgs::PointField Field(const char* name, std::uint32_t offset, std::uint8_t datatype)
{
  sensor_msgs::PointField field;
  field.name = name;
  field.offset = offset;
  field.datatype = datatype;
  field.count = 1;
  return field;
}

sensor_msgs::PointCloud2Ptr EmptyCloud(const std::string& frame_id, const ros::Time& stamp, std::uint32_t height,
                                       std::uint32_t width, bool is_dense, bool with_time)
{
  sensor_msgs::PointCloud2Ptr cloud(new sensor_msgs::PointCloud2);
  cloud->header.frame_id = frame_id;
  cloud->header.stamp = stamp;
  cloud->height = height;
  cloud->width = width;
  cloud->fields = {Field("x", offsetof(PointRecord, x), sensor_msgs::PointField::FLOAT32),
                   Field("y", offsetof(PointRecord, y), sensor_msgs::PointField::FLOAT32),
                   Field("z", offsetof(PointRecord, z), sensor_msgs::PointField::FLOAT32),
                   Field("intensity", offsetof(PointRecord, intensity), sensor_msgs::PointField::FLOAT32),
                   Field("ring", offsetof(PointRecord, ring), sensor_msgs::PointField::UINT16)};
  if (with_time)
    cloud->fields.push_back(Field("time", offsetof(PointRecord, time), sensor_msgs::PointField::FLOAT32));
  cloud->is_bigendian = false;
  cloud->point_step = kPointStep;
  cloud->row_step = kPointStep * width;
  cloud->is_dense = is_dense;
  // Widened before multiplying, so the product is not formed in 32 bits. 16 rings by 900 columns
  // give rows of 28800 bytes and 460800 bytes in all.
  cloud->data.resize(static_cast<std::size_t>(cloud->row_step) * height);
  return cloud;
}

PointRecord NoisyPoint(const RayReturn& ray, RangeNoise& noise)
{
  PointRecord record{};
  record.ring = ray.ring;
  // Filled in even when the cloud doesn't declare the field; readers then see these bytes as
  // padding.
  record.time = ray.time;
  // A ray without a return leaves before Next(), so it uses up no draw.
  if (!ray.HasReturn())
  {
    record.x = record.y = record.z = std::numeric_limits<float>::quiet_NaN();
    return record;
  }
  // Noise moves the point along its ray only: a range of 5 m with a draw of 0.02 lands at 5.02 m.
  // The clamp keeps a large negative draw from putting the point behind the sensor.
  const Eigen::Vector3f point = ray.direction * std::max(0.0f, ray.range + noise.Next());
  record.x = point.x();
  record.y = point.y();
  record.z = point.z();
  record.intensity = ray.intensity;
  return record;
}

// Does no bounds check: `index` must be below the point count the cloud was sized for.
void Write(sensor_msgs::PointCloud2& cloud, std::size_t index, const PointRecord& record)
{
  std::memcpy(cloud.data.data() + index * kPointStep, &record, sizeof record);
}

std::size_t CountReturns(const Scan& scan)
{
  std::size_t count = 0;
  for (const RayReturn& ray : scan.returns)
    count += ray.HasReturn() ? 1 : 0;
  return count;
}
}  // namespace

RangeNoise::RangeNoise(double sigma, std::uint32_t seed, std::uint32_t frame, std::uint32_t sensor)
  : distribution_(0.0f, sigma > 0.0 ? static_cast<float>(sigma) : 1.0f), silent_(!(sigma > 0.0))
{
  std::seed_seq sequence{seed, frame, sensor};
  engine_.seed(sequence);
}

float RangeNoise::Next()
{
  return silent_ ? 0.0f : distribution_(engine_);
}

sensor_msgs::PointCloud2Ptr MakeOrganizedCloud(const Scan& scan, RangeNoise& noise, const std::string& frame_id,
                                               const ros::Time& stamp, bool with_time)
{
  sensor_msgs::PointCloud2Ptr cloud = EmptyCloud(frame_id, stamp, scan.rings, scan.columns, false, with_time);
  for (std::size_t index = 0; index < scan.returns.size(); ++index)
    Write(*cloud, index, NoisyPoint(scan.returns[index], noise));
  return cloud;
}

sensor_msgs::PointCloud2Ptr MakeDenseCloud(const Scan& scan, RangeNoise& noise, const std::string& frame_id,
                                           const ros::Time& stamp, bool with_time)
{
  // CountReturns uses the same HasReturn test as the loop below, so the writes fill the buffer
  // exactly.
  sensor_msgs::PointCloud2Ptr cloud = EmptyCloud(frame_id, stamp, 1, CountReturns(scan), true, with_time);
  std::size_t index = 0;
  for (int column = 0; column < scan.columns; ++column)
  {
    for (int ring = 0; ring < scan.rings; ++ring)
    {
      const RayReturn& ray = scan.At(ring, column);
      if (ray.HasReturn())
        Write(*cloud, index++, NoisyPoint(ray, noise));
    }
  }
  return cloud;
}
}  // namespace ostrel_sim
