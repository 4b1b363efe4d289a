/*
 * Walks an MCAP file record by record and hands out the messages of the wanted topics.
 * NextFileRecord steps through the file itself, OpenChunk unpacks and checks a chunk, and
 * NextRecord joins the two into one stream, from which FindTopics and Next both read and learn
 * schemas and channels on the way. Several readers can share one McapFile, which keeps the chunks
 * read last so that they need not be unpacked again for each topic. Schemas must come before the
 * channels that use them, and channels before their messages. Damage is reported as InputError
 * with the offset of the record or chunk.
 */
#include "mcap_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <libdeflate.h>
#include <lz4frame.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include "errors.h"

namespace ostrel_calibrate
{
namespace
{
const std::uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
// These are the records the reader acts on. Those with another opcode are stepped over, unread
// when they stand outside a chunk.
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
  // The content is borrowed, not copied, so it must outlive this object and the pointers that
  // Bytes returns.
  Fields(const std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}

  // The lowest byte comes first: 0x34 0x12 reads as 0x1234. The result holds at most 8 bytes.
  std::uint64_t Number(int bytes)
  {
    Need(bytes);
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
      value |= std::uint64_t{data_[at_ + i]} << (8 * i);
    at_ += bytes;
    return value;
  }
  // A string is a 4-byte length followed by that many bytes, with no terminator; a length of 0
  // gives an empty string.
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
    // at_ stays at or below size_, so the subtraction cannot wrap, whereas at_ + count could for a
    // huge damaged length.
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

// A buffer that is written over before it is read: a chunk is not zeroed first.
struct Bytes
{
  explicit Bytes(std::uint64_t count) : data(new std::uint8_t[count]), size(count) {}
  std::unique_ptr<std::uint8_t[]> data;
  std::uint64_t size;
};

bool DecompressZstd(const std::uint8_t* in, std::size_t size, Bytes& out)
{
  const std::size_t written = ZSTD_decompress(out.data.get(), out.size, in, size);
  // Output shorter than the claimed size counts as a failure too, since the rest of the buffer
  // would be uninitialized.
  return !ZSTD_isError(written) && written == out.size;
}

// A chunk may hold several LZ4 frames one after the other, as a writer that
// flushes its compressor mid-chunk leaves them.
bool DecompressLz4(const std::uint8_t* in, std::size_t size, Bytes& out)
{
  LZ4F_dctx* context = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION)))
    return false;
  std::size_t read = 0;
  std::size_t written = 0;
  std::size_t hint = 0;
  while (read < size)
  {
    std::size_t in_size = size - read;
    std::size_t out_size = out.size - written;
    // Both sizes go in as the room available and come back as the bytes consumed and produced. The
    // return value is 0 when a frame is complete, else a hint of how much input should follow.
    hint = LZ4F_decompress(context, out.data.get() + written, &out_size, in + read, &in_size, nullptr);
    // A call that neither consumes nor produces would repeat for ever, for example when the output
    // is full but input remains.
    if (LZ4F_isError(hint) || (in_size == 0 && out_size == 0))
      break;
    read += in_size;
    written += out_size;
  }
  LZ4F_freeDecompressionContext(context);
  // 0: the last frame ended where the chunk does.
  return read == size && hint == 0 && written == out.size;
}
}  // namespace

// The records of one chunk, decompressed and checked, shared by the readers that pass through it.
struct McapReader::Chunk
{
  std::unique_ptr<Bytes> stored;        // the chunk record as read from the file
  std::unique_ptr<Bytes> decompressed;  // none for an uncompressed chunk, read in place
  // Points into whichever of the two buffers is kept, so it lives as long as the chunk.
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
};

// The open file the readers of one recording file share, with the chunks read
// last: readers of several topics pass through the same chunks at about the same time.
class McapFile
{
public:
  // One chunk is kept per reader, and at least one.
  McapFile(const std::string& path, std::size_t readers) : path_(path), kept_(std::max<std::size_t>(readers, 1))
  {
    descriptor_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor_ < 0)
      throw InputError(path + ": " + std::strerror(errno));
    struct stat status;
    // If fstat fails the size stays 0; NextFileRecord allows for a size smaller than its offset.
    if (fstat(descriptor_, &status) == 0)
      size_ = static_cast<std::uint64_t>(status.st_size);
    posix_fadvise(descriptor_, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::uint8_t magic[sizeof kMagic];
    if (pread(descriptor_, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
        std::memcmp(magic, kMagic, sizeof magic) != 0)
    {
      // The destructor does not run for an object whose constructor throws, so the descriptor is
      // closed by hand here.
      close(descriptor_);
      throw InputError(path + ": not an MCAP file: no MCAP magic at its start");
    }
  }
  ~McapFile() { close(descriptor_); }
  // A copy would close the same descriptor twice.
  McapFile(const McapFile&) = delete;
  McapFile& operator=(const McapFile&) = delete;

  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  // Up to `size` bytes at `offset`, fewer only at the end of the file.
  std::uint64_t Read(std::uint8_t* into, std::uint64_t size, std::uint64_t offset) const
  {
    // pread leaves the descriptor's own position alone, so readers that share the file do not
    // disturb one another. It may return less than asked for, hence the loop.
    std::uint64_t got = 0;
    while (got < size)
    {
      const ssize_t read = pread(descriptor_, into + got, size - got, static_cast<off_t>(offset + got));
      if (read < 0 && errno == EINTR)
        continue;
      // A read error ends the loop just as the end of the file does; callers notice either by the
      // short count.
      if (read <= 0)
        break;
      got += static_cast<std::uint64_t>(read);
    }
    return got;
  }

  std::shared_ptr<const McapReader::Chunk> Find(std::uint64_t offset) const
  {
    for (const auto& kept : chunks_)
      if (kept.first == offset)
        return kept.second;
    return nullptr;
  }
  // The oldest chunk is dropped first. A reader still inside it holds its own shared pointer, so
  // its data stays valid.
  void Keep(std::uint64_t offset, const std::shared_ptr<const McapReader::Chunk>& chunk)
  {
    chunks_.emplace_back(offset, chunk);
    if (chunks_.size() > kept_)
      chunks_.pop_front();
  }

private:
  std::string path_;
  int descriptor_ = -1;
  std::uint64_t size_ = 0;
  std::size_t kept_;
  std::deque<std::pair<std::uint64_t, std::shared_ptr<const McapReader::Chunk>>> chunks_;
};

McapReader::McapReader(const std::string& path, const std::set<std::string>& topics)
  : McapReader(std::make_shared<McapFile>(path, 1), topics)
{
}

McapReader::McapReader(const std::shared_ptr<McapFile>& file, const std::set<std::string>& topics)
  : file_(file), topics_(topics)
{
}

McapReader::~McapReader() = default;

// Each topic gets its own reader, in the order of the set, and every one keeps its own place in
// the shared file.
std::vector<std::unique_ptr<Ros2File>> OpenMcapCursors(const std::string& path, const std::set<std::string>& topics)
{
  const auto file = std::make_shared<McapFile>(path, topics.size());
  std::vector<std::unique_ptr<Ros2File>> cursors;
  for (const std::string& topic : topics)
    cursors.emplace_back(new McapReader(file, {topic}));
  return cursors;
}

void McapReader::Fail(const std::string& why) const
{
  throw InputError(file_->path() + ": " + why);
}

void McapReader::ReadAt(std::uint8_t* into, std::uint64_t size, std::uint64_t offset, const std::string& why) const
{
  if (file_->Read(into, size, offset) != size)
    Fail(why);
}

// A message outside chunks is read whole only when it is of a wanted channel.
bool McapReader::IsWantedMessage(std::uint64_t size)
{
  // A message begins with its 2-byte channel id, low byte first: 0x05 0x01 is channel 261. Only
  // these two bytes are read to decide, so large unwanted messages cost little.
  std::uint8_t channel[2];
  if (size < sizeof channel)
    return true;  // too short to be a message: read, to be refused as one
  ReadAt(channel, sizeof channel, offset_, "cut off inside the record at " + Offset(record_offset_));
  return wanted_channels_.count(static_cast<std::uint16_t>(channel[0] | channel[1] << 8)) != 0;
}

// On success offset_ has moved past the record, while record_offset_ stays at its start for
// messages, positions and the chunk lookup. The content is null for a chunk, which OpenChunk reads
// itself, and for a record that is skipped.
bool McapReader::NextFileRecord(Record& record)
{
  if (ended_)
    return false;
  record_offset_ = offset_;
  // Each record starts with a 1-byte opcode and an 8-byte length of the content that follows.
  std::uint8_t prefix[9];
  const std::uint64_t got = file_->Read(prefix, sizeof prefix, offset_);
  if (got == 0)
    Fail("cut off at byte " + std::to_string(offset_) + ": the data section ends without its end record");
  if (got != sizeof prefix)
    Fail("cut off at byte " + std::to_string(offset_ + got) + ", inside the record at " + Offset(offset_));
  std::uint64_t size = 0;
  for (int i = 0; i < 8; ++i)
    size |= std::uint64_t{prefix[1 + i]} << (8 * i);
  offset_ += sizeof prefix;
  // The maximum keeps the subtraction below from wrapping when the recorded file size is smaller
  // than the offset already reached.
  const std::uint64_t file_size = std::max(file_->size(), offset_);
  // The length is checked before a buffer of that size is allocated, so a damaged one cannot ask
  // for more than the file holds.
  if (size > file_size - offset_)
    Fail("cut off at byte " + std::to_string(file_size) + ", inside the record at " + Offset(record_offset_) + " (" +
         std::to_string(size) + " bytes long)");
  record.opcode = prefix[0];
  record.size = size;
  record.content = nullptr;
  if (record.opcode == kDataEnd || record.opcode == kFooter)
  {
    // The end is remembered, so later calls return false without reading on into what follows the
    // data section.
    ended_ = true;
    return false;
  }
  const bool wanted = record.opcode == kChunk || record.opcode == kChannel || record.opcode == kSchema ||
                      (record.opcode == kMessage && IsWantedMessage(size));
  if (wanted && record.opcode != kChunk)
  {
    record_.resize(size);
    ReadAt(record_.data(), size, offset_, "cut off inside the record at " + Offset(record_offset_));
    record.content = record_.data();
  }
  offset_ += size;
  return true;
}

bool McapReader::NextRecord(Record& record)
{
  while (true)
  {
    // Records of the open chunk come first; an empty chunk falls straight through to the next
    // record of the file.
    if (in_chunk_ && chunk_at_ < chunk_->size)
    {
      if (chunk_->size - chunk_at_ < 9)
        Fail("the chunk at " + Offset(record_offset_) + " is corrupt: a record runs past its end");
      Fields prefix(chunk_->data + chunk_at_, 9);
      record.opcode = static_cast<std::uint8_t>(prefix.Number(1));
      record.size = prefix.Number(8);
      chunk_at_ += 9;
      if (record.size > chunk_->size - chunk_at_)
        Fail("the chunk at " + Offset(record_offset_) + " is corrupt: a record runs past its end");
      // The content points into the chunk, or into record_ for a record outside chunks, and is
      // valid until the next call.
      record.content = chunk_->data + chunk_at_;
      chunk_at_ += record.size;
      return true;
    }
    in_chunk_ = false;
    chunk_.reset();
    if (!NextFileRecord(record))
      return false;
    if (record.opcode != kChunk)
    {
      if (record.content != nullptr)
        return true;
      continue;  // a record of no use here, skipped unread
    }
    OpenChunk(record);
  }
}

void McapReader::OpenChunk(const Record& record)
{
  // A chunk found here was already unpacked and checked by a reader of the same file, so none of
  // the work below is repeated.
  chunk_ = file_->Find(record_offset_);
  chunk_at_ = 0;
  in_chunk_ = true;
  if (chunk_)
    return;
  const std::string chunk = "the chunk at " + Offset(record_offset_);
  auto opened = std::make_shared<Chunk>();
  opened->stored.reset(new Bytes(record.size));
  // NextFileRecord has already stepped past the chunk, so its content begins record.size bytes
  // back.
  ReadAt(opened->stored->data.get(), record.size, offset_ - record.size,
         "cut off inside the record at " + Offset(record_offset_));
  std::string compression;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t crc = 0;
  const std::uint8_t* records = nullptr;
  std::uint64_t records_size = 0;
  try
  {
    Fields fields(opened->stored->data.get(), record.size);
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
  // The claim is tested before the output buffer is allocated.
  if (uncompressed_size > kLargestChunk)
    Fail(chunk + " claims " + std::to_string(uncompressed_size) + " bytes uncompressed, more than the 1 GiB read");
  bool unpacked = false;
  if (compression.empty())
  {
    // Read in place: the chunk record as read is the records.
    unpacked = records_size == uncompressed_size;
    opened->data = records;
  }
  else if (compression == "zstd" || compression == "lz4")
  {
    opened->decompressed.reset(new Bytes(uncompressed_size));
    unpacked = compression == "zstd" ? DecompressZstd(records, records_size, *opened->decompressed)
                                     : DecompressLz4(records, records_size, *opened->decompressed);
    opened->data = opened->decompressed->data.get();
    // The compressed bytes are no longer needed. `records` points into them and must not be used
    // after this line.
    opened->stored.reset();
  }
  else
    Fail(chunk + " is compressed with '" + compression + "', which this reader does not know (zstd, lz4 or none)");
  if (!unpacked)
    Fail(chunk + " does not decompress" + (compression.empty() ? "" : " (" + compression + ")") + " to the " +
         std::to_string(uncompressed_size) + " bytes it claims");
  opened->size = uncompressed_size;
  // The gzip CRC-32 is the one MCAP uses; 0 means the writer computed none.
  if (crc != 0 && libdeflate_crc32(0, opened->data, opened->size) != crc)
    Fail(chunk + " fails its CRC check");
  // The chunk is shared only after its size and CRC have passed, so no reader finds a half-checked
  // one.
  file_->Keep(record_offset_, opened);
  chunk_ = opened;
}

void McapReader::ReadSchema(const Record& record)
{
  Fields fields(record.content, record.size);
  const auto id = static_cast<std::uint16_t>(fields.Number(2));
  // The name is all that is kept of a schema; a later record with the same id replaces it.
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
  // An id can be defined again for another topic, so it is also taken out of the wanted set when
  // the new name does not match.
  if (topics_.count(topic.name))
    wanted_channels_.insert(id);
  else
    wanted_channels_.erase(id);
  channels_[id] = topic;
}

// Reading stops once every wanted name has been seen, or at the end of the data if one is absent.
// The place in the file is shared with Next, so records passed here are not returned later by this
// reader. The result lists all channels met so far, wanted or not.
std::vector<RecordedTopic> McapReader::FindTopics(const std::set<std::string>& wanted)
{
  // A topic may have several channels (two publishers of one topic): names are counted, not channels.
  const auto all_found = [&] {
    std::set<std::string> names;
    for (const auto& channel : channels_)
      if (wanted.count(channel.second.name))
        names.insert(channel.second.name);
    return names.size() >= wanted.size();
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
  // Field errors are plain runtime_error without a place; the handler adds the file and offset.
  // InputError is a runtime_error too, so calling Fail inside the try would wrap its text twice.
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
    // Definitions are read here as well, because channels may first appear between messages.
    ReadDefinition(record);
    if (record.opcode != kMessage)
      continue;
    try
    {
      Fields fields(record.content, record.size);
      const auto channel_id = static_cast<std::uint16_t>(fields.Number(2));
      fields.Skip(4);  // sequence
      const std::uint64_t log_time = fields.Number(8);
      fields.Skip(8);  // publish time
      const auto channel = channels_.find(channel_id);
      // An undefined channel is damage, while a defined but unwanted one is just skipped, so this
      // test comes first.
      if (channel == channels_.end())
        throw std::runtime_error("a message of channel " + std::to_string(channel_id) +
                                 ", which no channel record defines");
      if (!wanted_channels_.count(channel_id))
        continue;
      message.topic = &channel->second;
      message.time = log_time;
      // chunk_at_ already stands past this record: a first record with 100 bytes of content gives
      // 109. Inside a chunk the second part is thus above 0 and grows from message to message.
      message.position = {record_offset_, in_chunk_ ? chunk_at_ : 0};
      // What is left after the 2 + 4 + 8 + 8 = 22 bytes of header is the payload. It is not
      // copied, and lasts until the reader moves on.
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
