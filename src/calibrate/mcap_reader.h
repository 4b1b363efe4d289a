#ifndef OSTREL_CALIBRATE_MCAP_READER_H
#define OSTREL_CALIBRATE_MCAP_READER_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ros2_file.h"

namespace ostrel_calibrate
{
class McapFile;

// Reads an MCAP file front to back, one chunk in memory at a time: chunks
// uncompressed, zstd or lz4, each checked against its CRC where it has one.
// The summary after the data is not needed and not read. Readers made by
// OpenMcapCursors share the file and its chunks, each decompressed once.
class McapReader : public Ros2File
{
public:
  McapReader(const std::string& path, const std::set<std::string>& topics);
  McapReader(const std::shared_ptr<McapFile>& file, const std::set<std::string>& topics);
  ~McapReader() override;

  std::vector<RecordedTopic> FindTopics(const std::set<std::string>& wanted) override;
  bool Next(RecordedMessage& message) override;

  struct Chunk;

private:
  struct Record
  {
    std::uint8_t opcode = 0;
    const std::uint8_t* content = nullptr;
    std::uint64_t size = 0;
  };

  bool NextRecord(Record& record);
  bool NextFileRecord(Record& record);
  bool IsWantedMessage(std::uint64_t size);
  void OpenChunk(const Record& record);
  void ReadChannel(const Record& record);
  void ReadDefinition(const Record& record);
  void ReadSchema(const Record& record);
  void ReadAt(std::uint8_t* into, std::uint64_t size, std::uint64_t offset, const std::string& why) const;
  std::string Where() const;
  [[noreturn]] void Fail(const std::string& why) const;

  std::shared_ptr<McapFile> file_;
  std::set<std::string> topics_;
  std::uint64_t offset_ = 8;         // of the next record in the file, after the magic
  std::uint64_t record_offset_ = 0;  // of the file's record being read
  bool ended_ = false;
  std::vector<std::uint8_t> record_;    // the content of the last record read from the file
  std::shared_ptr<const Chunk> chunk_;  // the open chunk's records
  std::uint64_t chunk_at_ = 0;
  bool in_chunk_ = false;
  std::map<std::uint16_t, std::string> schemas_;  // id: name
  std::map<std::uint16_t, RecordedTopic> channels_;
  std::set<std::uint16_t> wanted_channels_;
};

// One reader per topic of `topics`, sharing one open file and its chunks.
std::vector<std::unique_ptr<Ros2File>> OpenMcapCursors(const std::string& path, const std::set<std::string>& topics);
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_MCAP_READER_H
