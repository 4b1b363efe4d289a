#ifndef OSTREL_CALIBRATE_ROS2_RECORDING_H
#define OSTREL_CALIBRATE_ROS2_RECORDING_H

#include <string>
#include <vector>

#include "recording.h"
#include "ros2_file.h"

namespace ostrel_calibrate
{
// Whether `path` is a ROS 2 recording by its content: a folder with a
// metadata.yaml, such a metadata.yaml itself, an MCAP file or an sqlite3 file.
bool IsRos2Recording(const std::string& path);

// The clouds of a ROS 2 recording, its files read one after the other in the
// order its metadata.yaml lists them.
class Ros2Recording : public CloudSource
{
public:
  // Throws InputError for a folder whose metadata.yaml names no file or a
  // missing one, a file that cannot be read, a topic the recording lacks
  // (listing its PointCloud2 topics) and a topic of another type.
  Ros2Recording(const std::string& path, const std::vector<std::string>& topics);

  // Messages of all topics in the order they were recorded (their log time), as a
  // recording plays, also where a writer grouped them by topic in the file.
  void Read(const CloudHandler& on_cloud, const std::function<bool()>& done) const override;

private:
  struct File
  {
    std::string path;
    Ros2FileKind kind;
  };

  void RequireTopics() const;
  void ReadFile(const File& file, const CloudHandler& on_cloud, const std::function<bool()>& done) const;

  std::string path_;
  std::vector<std::string> topics_;
  std::vector<File> files_;
};
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_ROS2_RECORDING_H
