#ifndef OSTREL_CALIBRATE_DB3_READER_H
#define OSTREL_CALIBRATE_DB3_READER_H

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
  ~Db3Reader() override;

  std::vector<RecordedTopic> FindTopics(const std::set<std::string>& wanted) override;
  bool Next(RecordedMessage& message) override;

private:
  [[noreturn]] void Fail(const std::string& what) const;

  std::string path_;
  sqlite3* database_ = nullptr;
  sqlite3_stmt* messages_ = nullptr;
  std::vector<RecordedTopic> topics_;  // indexed as in the query's topic column
};
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_DB3_READER_H
