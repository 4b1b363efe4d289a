#ifndef OSTREL_CALIBRATE_ROS2_FILE_H
#define OSTREL_CALIBRATE_ROS2_FILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ostrel_calibrate
{
// A topic of a ROS 2 recording: its message type ("sensor_msgs/msg/PointCloud2")
// and serialization ("cdr").
struct RecordedTopic
{
  std::string name;
  std::string type;
  std::string encoding;
};

// One message as stored, valid until the next is read.
struct RecordedMessage
{
  const RecordedTopic* topic = nullptr;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::uint64_t time = 0;  // when it was recorded, in nanoseconds
  // Where it lies in its file, in the order the file holds the messages of every topic.
  std::pair<std::uint64_t, std::uint64_t> position;
  std::string where;  // "message at offset 1234", for error lines
};

// One file of a ROS 2 recording (.mcap or .db3), read message by message in
// the order they were recorded, keeping only the messages of `topics`.
class Ros2File
{
public:
  virtual ~Ros2File() = default;

  // The topics this file holds, at least until all of `wanted` are found.
  virtual std::vector<RecordedTopic> FindTopics(const std::set<std::string>& wanted) = 0;

  // The next message of a wanted topic; false at the end. Throws InputError,
  // naming the file and where in it, for a file that cannot be read on.
  virtual bool Next(RecordedMessage& message) = 0;
};

enum class Ros2FileKind
{
  kNone,
  kMcap,
  kDb3,
};

// What a file is by its first bytes, whatever its name.
Ros2FileKind Ros2FileKindOf(const std::string& path);

// Opens `path`, of `kind`, for the messages of `topics`. Throws InputError.
std::unique_ptr<Ros2File> OpenRos2File(const std::string& path, Ros2FileKind kind, const std::set<std::string>& topics);

// One reader of `path` per topic, each in the file's order, for messages to be
// taken in the order they were recorded across topics, as a recording plays.
std::vector<std::unique_ptr<Ros2File>> OpenRos2Cursors(const std::string& path, Ros2FileKind kind,
                                                       const std::set<std::string>& topics);
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_ROS2_FILE_H
