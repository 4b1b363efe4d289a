#include "pcd_cloud.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <pcl/PCLPointCloud2.h>
#include <pcl/io/pcd_io.h>

#include "errors.h"
#include "ostrel/core/quiet_pcl.h"

namespace ostrel_calibrate
{
namespace
{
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

// What a header claims, read before PCL reads it: PCL allocates whatever the
// header claims before it looks at the file, and trusts a compressed block's sizes.
struct ClaimedLayout
{
  bool has_fields = false;
  std::uint64_t points = 0;            // the larger of POINTS and WIDTH x HEIGHT
  std::uint64_t values_per_point = 0;  // sum of COUNT
  std::uint64_t point_bytes = 0;       // sum of SIZE x COUNT
  std::string data;                    // ascii, binary or binary_compressed; empty without a DATA line
  std::uint64_t data_start = 0;
};

// The leading digits of a header word, as PCL's stream extraction reads them.
std::uint64_t HeaderNumber(const std::string& path, const std::string& key, const std::string& word)
{
  const unsigned long long value = std::strtoull(word.c_str(), nullptr, 10);
  if (word.empty() || word[0] == '-' || value > UINT32_MAX)
    Corrupt(path, "bad " + key + " '" + word + "'");
  return value;
}

bool StartsWith(const std::string& text, const char* prefix)
{
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::uint64_t Multiply(const std::string& path, std::uint64_t a, std::uint64_t b)
{
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product))
    Corrupt(path, "the header claims more points than a cloud can hold");
  return product;
}

// However many comment lines a header has, it ends within this many bytes;
// a "header" without line ends is not read into memory whole.
constexpr std::uint64_t kMaxHeaderBytes = 1 << 20;

// std::getline, stopping once the header has taken kMaxHeaderBytes in all.
bool ReadHeaderLine(std::istream& file, std::string& line, std::uint64_t& header_bytes)
{
  line.clear();
  for (int c = file.get(); c != std::char_traits<char>::eof(); c = file.get())
  {
    if (++header_bytes > kMaxHeaderBytes)
      return false;
    if (c == '\n')
      return true;
    line += static_cast<char>(c);
  }
  return !line.empty();
}

// Errs on the side of claiming more: PCL recognises a key by its first letters
// and a number by its first digits, and a later line overrides an earlier one.
ClaimedLayout ScanHeader(const std::string& path)
{
  std::ifstream file(path, std::ios::binary);
  ClaimedLayout claimed;
  std::vector<std::uint64_t> sizes, counts;
  std::uint64_t width = 0, height = 1;
  std::string line;
  std::uint64_t header_bytes = 0;
  while (claimed.data.empty() && ReadHeaderLine(file, line, header_bytes))
  {
    std::istringstream words(line);
    std::string key, word;
    words >> key;
    std::vector<std::string> values;
    while (words >> word)
      values.push_back(word);
    if (StartsWith(key, "FIELDS") || StartsWith(key, "COLUMNS"))
      claimed.has_fields = claimed.has_fields || !values.empty();
    else if (StartsWith(key, "SIZE") || StartsWith(key, "COUNT"))
      for (const std::string& value : values)
        (StartsWith(key, "SIZE") ? sizes : counts).push_back(HeaderNumber(path, key, value));
    else if ((StartsWith(key, "WIDTH") || StartsWith(key, "HEIGHT") || StartsWith(key, "POINTS")) && !values.empty())
    {
      std::uint64_t& number = StartsWith(key, "WIDTH") ? width : StartsWith(key, "HEIGHT") ? height : claimed.points;
      number = std::max(number, HeaderNumber(path, key, values[0]));
    }
    else if (StartsWith(key, "DATA"))
    {
      const std::string kind = values.empty() ? "" : values[0];
      claimed.data = StartsWith(kind, "binary_compressed") ? "binary_compressed"
                     : StartsWith(kind, "binary")          ? "binary"
                                                           : "ascii";
      claimed.data_start = static_cast<std::uint64_t>(file.tellg());
    }
  }
  if (claimed.data.empty() && header_bytes >= kMaxHeaderBytes)
    Corrupt(path, "no valid header within its first " + std::to_string(kMaxHeaderBytes) + " bytes");
  if (!claimed.has_fields || claimed.data.empty() || sizes.empty())
    Corrupt(path, "no valid header");
  claimed.points = std::max(claimed.points, Multiply(path, width, std::max<std::uint64_t>(height, 1)));
  for (std::size_t i = 0; i < std::max(sizes.size(), counts.size()); ++i)
  {
    const std::uint64_t size = i < sizes.size() ? sizes[i] : 8;
    const std::uint64_t count = std::max<std::uint64_t>(i < counts.size() ? counts[i] : 1, 1);
    claimed.values_per_point += count;
    claimed.point_bytes += Multiply(path, size, count);
  }
  return claimed;
}

// Refuses a header that promises more than the file holds, before PCL allocates it.
void CheckClaimsAgainstFile(const std::string& path, const ClaimedLayout& claimed)
{
  // A compressed file of a few MB can claim this many: it is refused before it is decompressed.
  if (claimed.points > kMaxPcdPoints)
    Corrupt(path, "its header claims " + std::to_string(claimed.points) + " points, more than the " +
                      std::to_string(kMaxPcdPoints) + " a cloud may have (one LiDAR sweep, not a map)");
  const std::uint64_t bytes = Multiply(path, claimed.points, claimed.point_bytes);
  if (bytes > UINT32_MAX)
    Corrupt(path, "the header claims more points than a cloud can hold");
  const std::uint64_t file_size = FileSize(path);
  const std::uint64_t available = file_size > claimed.data_start ? file_size - claimed.data_start : 0;
  if (claimed.data == "ascii" && Multiply(path, claimed.points, claimed.values_per_point) > available)
    Corrupt(path, "truncated: the header claims " + std::to_string(claimed.points) + " points");
  if (claimed.data == "binary" && bytes > available)
    Corrupt(path, "truncated: " + std::to_string(bytes) + " bytes of points claimed, " + std::to_string(available) +
                      " present");
  if (claimed.data == "binary_compressed" && bytes > 0)
  {
    std::uint32_t compressed = 0;
    std::uint32_t uncompressed = 0;
    if (!ReadCompressedSizes(path, claimed.data_start, compressed, uncompressed) || uncompressed != bytes ||
        std::uint64_t{compressed} + 8 > available)
      Corrupt(path, "truncated or corrupt compressed data");
  }
}

// PCL writes every field at the header's offset into each point.
void CheckFields(const std::string& path, const pcl::PCLPointCloud2& header)
{
  if (header.fields.empty())
    Corrupt(path, "no valid header");
  for (const pcl::PCLPointField& field : header.fields)
  {
    const std::uint64_t size = pcl::getFieldSize(field.datatype);
    if (size == 0)
      Corrupt(path, "field '" + field.name + "' has an unknown type");
    if (field.offset + size * field.count > header.point_step)
      Corrupt(path, "field '" + field.name + "' lies beyond the point");
  }
}
}  // namespace

ostrel::CloudMessage ReadPcdCloud(const std::string& path, const std::string& frame_id)
{
  RequireReadableFile(path);
  const ostrel::QuietPcl quiet;
  pcl::PCDReader reader;
  pcl::PCLPointCloud2 cloud;
  try
  {
    CheckClaimsAgainstFile(path, ScanHeader(path));
    if (reader.readHeader(path, cloud) < 0)
      Corrupt(path, "no valid header");
    CheckFields(path, cloud);
    if (reader.read(path, cloud) < 0)
      Corrupt(path, "its points cannot be read");
    // A header that contradicts itself can leave PCL with a layout its own data does not fill.
    if (cloud.data.size() < std::uint64_t{cloud.row_step} * cloud.height ||
        cloud.row_step < std::uint64_t{cloud.point_step} * cloud.width)
      Corrupt(path, "its points do not fill the layout of its header");
  }
  catch (const InputError&)
  {
    throw;
  }
  catch (const std::exception& error)
  {
    Corrupt(path, error.what());
  }
  ostrel::CloudMessage msg;
  msg.frame_id = frame_id;
  msg.height = cloud.height;
  msg.width = cloud.width;
  for (const pcl::PCLPointField& field : cloud.fields)
    msg.fields.push_back({field.name, field.offset, field.datatype, field.count});
  msg.is_bigendian = cloud.is_bigendian != 0;
  msg.point_step = cloud.point_step;
  msg.row_step = cloud.row_step;
  msg.data = std::move(cloud.data);
  msg.is_dense = cloud.is_dense == 1;
  return msg;
}
}  // namespace ostrel_calibrate
