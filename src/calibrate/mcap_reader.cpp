#include "mcap_reader.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <lz4frame.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include "errors.h"

namespace ostrel_calibrate
{
namespace
{
const std::uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
enum Opcode : std::uint8_t
{
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kDataEnd = 0x0F,
};
// Chunks are written a few MB at a time; a claim far beyond that is a damaged
// size field, not a chunk worth the memory.
const std::uint64_t kLargestChunk = std::uint64_t{1} << 30;

// Little-endian fields of one record's content; running past its end throws.
class Fields
{
public:
  Fields(const std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}

  std::uint64_t Number(int bytes)
  {
    Need(bytes);
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
      value |= std::uint64_t{data_[at_ + i]} << (8 * i);
    at_ += bytes;
    return value;
  }
  std::string String()
  {
    const std::uint64_t length = Number(4);
    Need(length);
    std::string text(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return text;
  }
  void Skip(std::uint64_t length) { Bytes(length); }
  const std::uint8_t* Bytes(std::uint64_t length)
  {
    Need(length);
    const std::uint8_t* bytes = data_ + at_;
    at_ += length;
    return bytes;
  }
  std::uint64_t left() const { return size_ - at_; }

private:
  void Need(std::uint64_t count) const
  {
    if (count > size_ - at_)
      throw std::runtime_error("a record whose fields run past its end");
  }

  const std::uint8_t* data_;
  std::uint64_t size_;
  std::uint64_t at_ = 0;
};

std::string Offset(std::uint64_t offset)
{
  return "offset " + std::to_string(offset);
}

bool DecompressZstd(const std::uint8_t* in, std::size_t size, std::vector<std::uint8_t>& out)
{
  const std::size_t written = ZSTD_decompress(out.data(), out.size(), in, size);
  return !ZSTD_isError(written) && written == out.size();
}

bool DecompressLz4(const std::uint8_t* in, std::size_t size, std::vector<std::uint8_t>& out)
{
  LZ4F_dctx* context = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION)))
    return false;
  std::size_t read = 0;
  std::size_t written = 0;
  std::size_t hint = 1;
  while (hint != 0 && read < size)
  {
    std::size_t in_size = size - read;
    std::size_t out_size = out.size() - written;
    hint = LZ4F_decompress(context, out.data() + written, &out_size, in + read, &in_size, nullptr);
    if (LZ4F_isError(hint) || (in_size == 0 && out_size == 0))
      break;
    read += in_size;
    written += out_size;
  }
  LZ4F_freeDecompressionContext(context);
  return hint == 0 && written == out.size();
}
}  // namespace

McapReader::McapReader(const std::string& path, const std::set<std::string>& topics) : path_(path), topics_(topics)
{
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr)
    throw InputError(path + ": " + std::strerror(errno));
  struct stat status;
  if (fstat(fileno(file_), &status) == 0)
    file_size_ = static_cast<std::uint64_t>(status.st_size);
  std::uint8_t magic[8];
  if (std::fread(magic, 1, sizeof magic, file_) != sizeof magic || std::memcmp(magic, kMagic, sizeof magic) != 0)
  {
    std::fclose(file_);
    throw InputError(path + ": not an MCAP file: no MCAP magic at its start");
  }
  offset_ = sizeof magic;
}

McapReader::~McapReader()
{
  std::fclose(file_);
}

void McapReader::Fail(const std::string& why) const
{
  throw InputError(path_ + ": " + why);
}

bool McapReader::NextFileRecord(Record& record)
{
  if (ended_)
    return false;
  record_offset_ = offset_;
  std::uint8_t prefix[9];
  const std::size_t got = std::fread(prefix, 1, sizeof prefix, file_);
  if (got == 0 && std::feof(file_))
    Fail("cut off at byte " + std::to_string(offset_) + ": the data section ends without its end record");
  if (got != sizeof prefix)
    Fail("cut off at byte " + std::to_string(offset_ + got) + ", inside the record at " + Offset(offset_));
  std::uint64_t size = 0;
  for (int i = 0; i < 8; ++i)
    size |= std::uint64_t{prefix[1 + i]} << (8 * i);
  offset_ += sizeof prefix;
  if (size > file_size_ - offset_)
    Fail("cut off at byte " + std::to_string(file_size_) + ", inside the record at " + Offset(record_offset_) +
         " (" + std::to_string(size) + " bytes long)");
  record.opcode = prefix[0];
  record.size = size;
  if (record.opcode == kDataEnd || record.opcode == kFooter)
  {
    ended_ = true;
    return false;
  }
  if (record.opcode != kChunk && record.opcode != kChannel && record.opcode != kSchema && record.opcode != kMessage)
  {
    if (fseeko(file_, static_cast<off_t>(size), SEEK_CUR) != 0)
      Fail(std::string("cannot read on from ") + Offset(offset_) + ": " + std::strerror(errno));
    offset_ += size;
    record.content = nullptr;
    return true;
  }
  record_.resize(size);
  if (size > 0 && std::fread(record_.data(), 1, size, file_) != size)
    Fail("cut off inside the record at " + Offset(record_offset_));
  offset_ += size;
  record.content = record_.data();
  return true;
}

bool McapReader::NextRecord(Record& record)
{
  while (true)
  {
    if (in_chunk_ && chunk_at_ < chunk_size_)
    {
      if (chunk_size_ - chunk_at_ < 9)
        Fail("the chunk at " + Offset(record_offset_) + " is corrupt: a record runs past its end");
      Fields prefix(chunk_data_ + chunk_at_, 9);
      record.opcode = static_cast<std::uint8_t>(prefix.Number(1));
      record.size = prefix.Number(8);
      chunk_at_ += 9;
      if (record.size > chunk_size_ - chunk_at_)
        Fail("the chunk at " + Offset(record_offset_) + " is corrupt: a record runs past its end");
      record.content = chunk_data_ + chunk_at_;
      chunk_at_ += record.size;
      return true;
    }
    in_chunk_ = false;
    if (!NextFileRecord(record))
      return false;
    if (record.opcode != kChunk)
      return true;
    OpenChunk(record);
  }
}

void McapReader::OpenChunk(const Record& record)
{
  const std::string chunk = "the chunk at " + Offset(record_offset_);
  std::string compression;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t crc = 0;
  const std::uint8_t* records = nullptr;
  std::uint64_t records_size = 0;
  try
  {
    Fields fields(record.content, record.size);
    fields.Skip(8 + 8);  // message start and end time
    uncompressed_size = fields.Number(8);
    crc = static_cast<std::uint32_t>(fields.Number(4));
    compression = fields.String();
    records_size = fields.Number(8);
    records = fields.Bytes(records_size);
  }
  catch (const std::runtime_error& error)
  {
    Fail(chunk + " is corrupt: " + error.what());
  }
  if (uncompressed_size > kLargestChunk)
    Fail(chunk + " claims " + std::to_string(uncompressed_size) + " bytes uncompressed, more than the 1 GiB read");
  bool unpacked = false;
  if (compression.empty())
  {
    // Read in place: the file's record stays as it is until the chunk is used up.
    unpacked = records_size == uncompressed_size;
    chunk_data_ = records;
  }
  else if (compression == "zstd" || compression == "lz4")
  {
    chunk_.resize(uncompressed_size);
    unpacked = compression == "zstd" ? DecompressZstd(records, records_size, chunk_)
                                     : DecompressLz4(records, records_size, chunk_);
    chunk_data_ = chunk_.data();
  }
  else
    Fail(chunk + " is compressed with '" + compression + "', which this reader does not know (zstd, lz4 or none)");
  if (!unpacked)
    Fail(chunk + " does not decompress" + (compression.empty() ? "" : " (" + compression + ")") + " to the " +
         std::to_string(uncompressed_size) + " bytes it claims");
  chunk_size_ = uncompressed_size;
  // zlib's CRC-32 is the one MCAP uses; 0 means the writer computed none.
  if (crc != 0 && crc32_z(crc32_z(0, nullptr, 0), chunk_data_, chunk_size_) != crc)
    Fail(chunk + " fails its CRC check");
  chunk_at_ = 0;
  in_chunk_ = true;
}

void McapReader::ReadSchema(const Record& record)
{
  Fields fields(record.content, record.size);
  const auto id = static_cast<std::uint16_t>(fields.Number(2));
  schemas_[id] = fields.String();
}

void McapReader::ReadChannel(const Record& record)
{
  Fields fields(record.content, record.size);
  const auto id = static_cast<std::uint16_t>(fields.Number(2));
  const auto schema_id = static_cast<std::uint16_t>(fields.Number(2));
  RecordedTopic topic;
  topic.name = fields.String();
  topic.encoding = fields.String();
  // Schema id 0 means none; any other must have been defined before.
  const auto schema = schemas_.find(schema_id);
  if (schema_id != 0 && schema == schemas_.end())
    throw std::runtime_error("a channel of schema " + std::to_string(schema_id) + ", which no schema record defines");
  topic.type = schema_id == 0 ? "" : schema->second;
  channels_[id] = topic;
}

std::vector<RecordedTopic> McapReader::FindTopics(const std::set<std::string>& wanted)
{
  const auto all_found = [&] {
    std::size_t count = 0;
    for (const auto& channel : channels_)
      count += wanted.count(channel.second.name);
    return count >= wanted.size();
  };
  Record record;
  while (!all_found() && NextRecord(record))
    ReadDefinition(record);
  std::vector<RecordedTopic> found;
  for (const auto& channel : channels_)
    found.push_back(channel.second);
  return found;
}

std::string McapReader::Where() const
{
  return (in_chunk_ ? "a record in the chunk at " : "the record at ") + Offset(record_offset_);
}

void McapReader::ReadDefinition(const Record& record)
{
  try
  {
    if (record.opcode == kSchema)
      ReadSchema(record);
    else if (record.opcode == kChannel)
      ReadChannel(record);
  }
  catch (const std::runtime_error& error)
  {
    Fail(Where() + " is corrupt: " + error.what());
  }
}

bool McapReader::Next(RecordedMessage& message)
{
  Record record;
  while (NextRecord(record))
  {
    ReadDefinition(record);
    if (record.opcode != kMessage)
      continue;
    try
    {
      Fields fields(record.content, record.size);
      const auto channel_id = static_cast<std::uint16_t>(fields.Number(2));
      fields.Skip(4 + 8 + 8);  // sequence, log time, publish time
      const auto channel = channels_.find(channel_id);
      if (channel == channels_.end())
        throw std::runtime_error("a message of channel " + std::to_string(channel_id) +
                                 ", which no channel record defines");
      if (!topics_.count(channel->second.name))
        continue;
      message.topic = &channel->second;
      message.size = fields.left();
      message.data = fields.Bytes(message.size);
      message.where = in_chunk_ ? "a message in the chunk at " + Offset(record_offset_)
                                : "the message at " + Offset(record_offset_);
      return true;
    }
    catch (const std::runtime_error& error)
    {
      Fail(Where() + " is corrupt: " + error.what());
    }
  }
  return false;
}
}  // namespace ostrel_calibrate
