#ifndef OSTREL_CALIBRATE_DB3_READER_H
#define OSTREL_CALIBRATE_DB3_READER_H

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ros2_file.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ostrel_calibrate
{
// Reads the sqlite3 file rosbag2 writes (tables topics and messages), one row
// at a time, in the order the messages were inserted.
class Db3Reader : public Ros2File
{
public:
  Db3Reader(const std::string& path, const std::set<std::string>& topics);

  std::vector<RecordedTopic> FindTopics(const std::set<std::string>& wanted) override;
  bool Next(RecordedMessage& message) override;

  // What the database has done for this reader, in progress checks, and how much it may do.
  struct Work
  {
    std::uint64_t checks = 0;
    std::uint64_t budget = 0;
  };

private:
  [[noreturn]] void Fail(const std::string& what) const;
  std::string Refusal(const std::string& why) const;
  void RequireRecorderTable(const std::string& table, const std::vector<std::string>& columns);

  struct Close
  {
    void operator()(sqlite3* database) const;
    void operator()(sqlite3_stmt* statement) const;
  };

  std::string path_;
  // Closed also when the constructor throws.
  std::unique_ptr<sqlite3, Close> database_;
  std::unique_ptr<sqlite3_stmt, Close> messages_;
  std::vector<RecordedTopic> topics_;  // indexed as in the query's topic column
  Work work_;
};
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_DB3_READER_H
