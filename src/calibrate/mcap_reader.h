#ifndef OSTREL_CALIBRATE_MCAP_READER_H
#define OSTREL_CALIBRATE_MCAP_READER_H

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ros2_file.h"

namespace ostrel_calibrate
{
// Reads an MCAP file front to back, one chunk in memory at a time: chunks
// uncompressed, zstd or lz4, each checked against its CRC where it has one.
// The summary after the data is not needed and not read.
class McapReader : public Ros2File
{
public:
  McapReader(const std::string& path, const std::set<std::string>& topics);
  ~McapReader() override;

  std::vector<RecordedTopic> FindTopics(const std::set<std::string>& wanted) override;
  bool Next(RecordedMessage& message) override;

private:
  struct Record
  {
    std::uint8_t opcode = 0;
    const std::uint8_t* content = nullptr;
    std::uint64_t size = 0;
  };

  bool NextRecord(Record& record);
  bool NextFileRecord(Record& record);
  void OpenChunk(const Record& record);
  void ReadChannel(const Record& record);
  void ReadDefinition(const Record& record);
  void ReadSchema(const Record& record);
  std::string Where() const;
  [[noreturn]] void Fail(const std::string& why) const;

  std::string path_;
  std::set<std::string> topics_;
  std::FILE* file_ = nullptr;
  std::uint64_t file_size_ = 0;
  std::uint64_t offset_ = 0;         // of the next record in the file
  std::uint64_t record_offset_ = 0;  // of the file's record being read
  bool ended_ = false;
  std::vector<std::uint8_t> record_;  // the content of the last record read from the file
  std::vector<std::uint8_t> chunk_;   // the records of the open chunk, decompressed
  const std::uint8_t* chunk_data_ = nullptr;  // the open chunk's records: in record_ or chunk_
  std::uint64_t chunk_size_ = 0;
  std::uint64_t chunk_at_ = 0;
  bool in_chunk_ = false;
  std::map<std::uint16_t, std::string> schemas_;  // id: name
  std::map<std::uint16_t, RecordedTopic> channels_;
};
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_MCAP_READER_H
