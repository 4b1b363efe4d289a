#include "pcd_cloud.h"

#include <cstdint>
#include <cstdio>
#include <fstream>

#include <pcl/console/print.h>
#include <pcl/io/pcd_io.h>
#include <pcl/PCLPointCloud2.h>
#include <pcl_conversions/pcl_conversions.h>

#include "errors.h"

namespace ostrel_calibrate
{
namespace
{
enum PcdDataType
{
  kAscii = 0,
  kBinary = 1,
  kBinaryCompressed = 2
};

// PCL reports its own failures on the console; the user gets one line from here instead.
class QuietPcl
{
public:
  QuietPcl() : level_(pcl::console::getVerbosityLevel()) { pcl::console::setVerbosityLevel(pcl::console::L_ALWAYS); }
  ~QuietPcl() { pcl::console::setVerbosityLevel(level_); }

private:
  pcl::console::VERBOSITY_LEVEL level_;
};

[[noreturn]] void Corrupt(const std::string& path, const std::string& why)
{
  throw InputError(path + ": not a usable PCD file: " + why);
}

std::uint64_t FileSize(const std::string& path)
{
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  return file ? static_cast<std::uint64_t>(file.tellg()) : 0;
}

// Reads the compressed block's own size fields, which PCL trusts.
bool ReadCompressedSizes(const std::string& path, std::uint64_t offset, std::uint32_t& compressed,
                         std::uint32_t& uncompressed)
{
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  unsigned char bytes[8];
  if (!file.read(reinterpret_cast<char*>(bytes), sizeof bytes))
    return false;
  auto le32 = [&](int at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
  };
  compressed = le32(0);
  uncompressed = le32(4);
  return true;
}

// PCL sizes its buffers from the header and writes fields at the header's
// offsets: a header that promises more than the file holds, or fields beyond a
// point, would have it read or write outside them.
void CheckHeaderAgainstFile(const std::string& path, const pcl::PCLPointCloud2& header, int data_type,
                            std::uint64_t data_start)
{
  std::uint64_t values_per_point = 0;
  for (const pcl::PCLPointField& field : header.fields)
  {
    const std::uint64_t size = pcl::getFieldSize(field.datatype);
    if (size == 0)
      Corrupt(path, "field '" + field.name + "' has an unknown type");
    if (field.offset + size * field.count > header.point_step)
      Corrupt(path, "field '" + field.name + "' lies beyond the point");
    values_per_point += field.count;
  }
  std::uint64_t points = 0;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(std::uint64_t{header.width}, std::uint64_t{header.height}, &points) ||
      __builtin_mul_overflow(points, std::uint64_t{header.point_step}, &bytes) || bytes > UINT32_MAX)
    Corrupt(path, "the header claims more points than a cloud can hold");
  const std::uint64_t file_size = FileSize(path);
  const std::uint64_t available = file_size > data_start ? file_size - data_start : 0;
  if (data_type == kAscii && points * values_per_point > available)
    Corrupt(path, "truncated: the header claims " + std::to_string(points) + " points");
  if (data_type == kBinary && bytes > available)
    Corrupt(path, "truncated: " + std::to_string(bytes) + " bytes of points claimed, " + std::to_string(available) +
                      " present");
  if (data_type == kBinaryCompressed)
  {
    std::uint32_t compressed = 0;
    std::uint32_t uncompressed = 0;
    if (bytes > 0 && (!ReadCompressedSizes(path, data_start, compressed, uncompressed) ||
                      uncompressed != bytes || std::uint64_t{compressed} + 8 > available))
      Corrupt(path, "truncated or corrupt compressed data");
  }
}
}  // namespace

sensor_msgs::PointCloud2::Ptr ReadPcdCloud(const std::string& path, const std::string& frame_id)
{
  RequireReadableFile(path);
  const QuietPcl quiet;
  pcl::PCDReader reader;
  pcl::PCLPointCloud2 cloud;
  Eigen::Vector4f origin;
  Eigen::Quaternionf orientation;
  int version = 0;
  int data_type = 0;
  unsigned int data_start = 0;
  try
  {
    if (reader.readHeader(path, cloud, origin, orientation, version, data_type, data_start) < 0)
      Corrupt(path, "no valid header");
    CheckHeaderAgainstFile(path, cloud, data_type, data_start);
    if (reader.read(path, cloud) < 0)
      Corrupt(path, "its points cannot be read");
  }
  catch (const InputError&)
  {
    throw;
  }
  catch (const std::exception& error)
  {
    Corrupt(path, error.what());
  }
  sensor_msgs::PointCloud2::Ptr msg(new sensor_msgs::PointCloud2);
  pcl_conversions::moveFromPCL(cloud, *msg);
  msg->header.frame_id = frame_id;
  return msg;
}
}  // namespace ostrel_calibrate
