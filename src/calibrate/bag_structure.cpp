/*
 * Walks a ROS 1 bag file once from front to back and reports the first length or position that
 * does not fit, as text, with an empty string meaning none was found. FindBagStructureDefect
 * checks each record's lengths against the rest of the file, then parses its header fields. Chunks
 * are uncompressed in memory and walked record by record, which yields the offsets that the index
 * records after them are checked against. Positions that point elsewhere in the file are collected
 * on the way and compared once the walk has seen where records and chunks begin.
 */
#include "bag_structure.h"

#include <bzlib.h>
#include <roslz4/lz4s.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <vector>

namespace ostrel_calibrate
{
namespace
{
typedef std::vector<char> Bytes;
typedef std::map<std::string, std::string> Fields;

// The array also holds a terminating NUL that the file does not, so its users take sizeof minus 1:
// 13 bytes, which is also where the first record starts.
constexpr char kMagic[] = "#ROSBAG V2.0\n";
constexpr char kBagHeaderOp = 0x03;
constexpr char kIndexDataOp = 0x04;
constexpr char kChunkOp = 0x05;
constexpr char kChunkInfoOp = 0x06;
constexpr char kConnectionOp = 0x07;  // its data is a header too: the publisher's connection header
// Far above any chunk a recorder writes (it starts a new one past 768 KiB, or past one message).
constexpr std::uint32_t kMaxChunkBytes = 512u << 20;

// Copies the bytes because a length can sit at any offset, aligned or not. The caller must have
// checked that four bytes are there.
std::uint32_t Le32(const char* bytes)
{
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);  // bags are little-endian, as is every host ROS 1 runs on
  return value;
}

// Each field: its length, then "name=value" of that length.
std::string ParseFields(const char* header, std::uint64_t length, Fields& fields)
{
  for (std::uint64_t at = 0; at < length;)
  {
    // The order matters: once four bytes are known to be left, Le32 may read them and the
    // subtraction cannot wrap around.
    if (length - at < 4 || Le32(header + at) > length - at - 4)
      return "a record header's field runs past the header";
    const std::string field(header + at + 4, Le32(header + at));
    // Splits at the first '=', so a binary value may itself contain that byte. A field "count="
    // with a 4-byte value has length 10 and moves the position by 14.
    const std::size_t equals = field.find('=');
    if (equals == std::string::npos)
      return "a record header's field has no '='";
    fields[field.substr(0, equals)] = field.substr(equals + 1);
    at += 4 + field.size();
  }
  return "";
}

// A missing or wrongly sized value becomes UINT64_MAX, a position where no record starts, so the
// final lookup refuses it without a separate test.
std::uint64_t Le64(const std::string& value)
{
  std::uint64_t number = 0;
  if (value.size() == sizeof number)
    std::memcpy(&number, value.data(), sizeof number);
  return value.size() == sizeof number ? number : UINT64_MAX;
}

// The records of a chunk, laid end to end in its uncompressed data; `starts` gets where each begins.
std::string CheckRecords(const Bytes& data, std::set<std::uint64_t>& starts)
{
  // Offsets of the previous chunk must go, or an index record could match a record of the wrong
  // chunk.
  starts.clear();
  for (std::uint64_t at = 0; at < data.size();)
  {
    starts.insert(at);
    const std::uint64_t left = data.size() - at;
    if (left < 4 || Le32(&data[at]) > left - 4)
      return "a record in a chunk runs past the chunk";
    const std::uint32_t header_length = Le32(&data[at]);
    Fields fields;
    std::string problem = ParseFields(&data[at + 4], header_length, fields);
    if (!problem.empty())
      return problem;
    at += 4 + header_length;
    if (data.size() - at < 4 || Le32(&data[at]) > data.size() - at - 4)
      return "a record's data in a chunk runs past the chunk";
    // Parsed only to find a field that overruns; the values are dropped.
    Fields connection;
    if (fields["op"] == std::string(1, kConnectionOp))
      problem = ParseFields(&data[at + 4], Le32(&data[at]), connection);
    if (!problem.empty())
      return problem;
    at += 4 + Le32(&data[at]);
  }
  return "";
}

// Replaces the data with its uncompressed form, or leaves it alone when the chunk is stored plain
// or names no compression.
std::string Uncompress(const Fields& header, Bytes& data)
{
  const auto compression = header.find("compression");
  const auto size_field = header.find("size");
  if (compression == header.end() || compression->second == "none")
    return "";
  if (size_field == header.end() || size_field->second.size() != 4)
    return "a compressed chunk without its size";
  // Goes in as the room available and comes back as the bytes produced, hence the resize after
  // decompression.
  unsigned int size = Le32(size_field->second.data());
  if (size > kMaxChunkBytes)
    return "a chunk claims " + std::to_string(size) + " bytes";
  Bytes plain(size);
  const unsigned int compressed = static_cast<unsigned int>(data.size());
  bool ok = false;
  if (compression->second == "bz2")
    ok = BZ2_bzBuffToBuffDecompress(plain.data(), &size, data.data(), compressed, 0, 0) == BZ_OK;
  else if (compression->second == "lz4")
    ok = roslz4_buffToBuffDecompress(data.data(), compressed, plain.data(), &size) == ROSLZ4_OK;
  else
    return "a chunk compressed as '" + compression->second + "'";
  if (!ok)
    return "a " + compression->second + " chunk that does not uncompress";
  plain.resize(size);
  data.swap(plain);
  return "";
}

// rosbag finds a chunk's messages by the offsets its index records give, and parses a record at each.
std::string CheckIndexData(const Fields& fields, const Bytes& data, const std::set<std::uint64_t>& chunk_starts)
{
  const auto count = fields.find("count");
  // Each entry takes 12 bytes. The product is formed in 64 bits, since in 32 bits a count of
  // 357913942 would wrap to 8 and match an 8-byte record.
  if (count == fields.end() || count->second.size() != 4 ||
      std::uint64_t{Le32(count->second.data())} * 12 != data.size())
    return "an index record whose entries do not fill it";
  for (std::size_t at = 0; at + 12 <= data.size(); at += 12)
    if (!chunk_starts.count(Le32(&data[at + 8])))
      return "an index record pointing between the records of its chunk";
  return "";
}

// Allocates before reading, so the caller bounds the count by what the file has left.
bool ReadExactly(std::ifstream& file, Bytes& bytes, std::uint64_t count)
{
  bytes.resize(count);
  return count == 0 || static_cast<bool>(file.read(bytes.data(), static_cast<std::streamsize>(count)));
}
}  // namespace

std::string FindBagStructureDefect(const std::string& path)
{
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  const std::uint64_t file_size = static_cast<std::uint64_t>(file.tellg());
  file.seekg(0);
  Bytes bytes;
  if (!ReadExactly(file, bytes, sizeof kMagic - 1) || std::memcmp(bytes.data(), kMagic, sizeof kMagic - 1) != 0)
    return "it does not start as a bag of format 2.0 does";
  std::set<std::uint64_t> starts;        // of the records of the file
  std::set<std::uint64_t> chunk_starts;  // of the records of the last chunk
  std::set<std::uint64_t> chunks;
  std::vector<std::uint64_t> pointed;  // positions the bag header and the chunk infos give
  for (std::uint64_t at = sizeof kMagic - 1; at < file_size;)
  {
    starts.insert(at);
    // Lengths are checked against what is left before anything is allocated for them.
    if (!ReadExactly(file, bytes, 4) || Le32(bytes.data()) > file_size - at - 4)
      return "a record header runs past the end of the file";
    const std::uint32_t header_length = Le32(bytes.data());
    Bytes header;
    Fields fields;
    if (!ReadExactly(file, header, header_length))
      return "a record header runs past the end of the file";
    std::string problem = ParseFields(header.data(), header_length, fields);
    if (!problem.empty())
      return problem;
    const std::uint64_t record = at;
    at += 4 + header_length;
    if (!ReadExactly(file, bytes, 4) || Le32(bytes.data()) > file_size - at - 4)
      return "a record's data runs past the end of the file";
    const std::uint32_t data_length = Le32(bytes.data());
    at += 4 + data_length;
    const std::string op = fields["op"];
    // Zero means the bag header gives no index position, so there is nothing to follow.
    if (op == std::string(1, kBagHeaderOp) && Le64(fields["index_pos"]) != 0)
      pointed.push_back(Le64(fields["index_pos"]));
    if (op == std::string(1, kChunkInfoOp))
      pointed.push_back(Le64(fields["chunk_pos"]));
    if (op != std::string(1, kChunkOp) && op != std::string(1, kIndexDataOp) && op != std::string(1, kConnectionOp))
    {
      // Data of the remaining record kinds is skipped unread; its length has already been checked
      // against the file's end.
      file.seekg(static_cast<std::streamoff>(at));
      continue;
    }
    Bytes data;
    if (!ReadExactly(file, data, data_length))
      return "a record's data runs past the end of the file";
    Fields connection;
    if (op == std::string(1, kConnectionOp))
      problem = ParseFields(data.data(), data.size(), connection);
    else if (op == std::string(1, kIndexDataOp))
      problem = CheckIndexData(fields, data, chunk_starts);
    else
    {
      // Keeps the position where the record began, as the walk has already moved on to the next
      // one.
      chunks.insert(record);
      problem = Uncompress(fields, data);
      if (problem.empty())
        problem = CheckRecords(data, chunk_starts);
    }
    if (!problem.empty())
      return problem;
  }
  // Waits until the walk is over because a position may point forward, to a record not yet reached
  // when it was read.
  for (std::uint64_t position : pointed)
    if (!starts.count(position))
      return "an index pointing between records";
  for (std::uint64_t position : pointed)
    if (position != pointed.front() && !chunks.count(position))
      return "a chunk index pointing at something else than a chunk";
  return "";
}
}  // namespace ostrel_calibrate
