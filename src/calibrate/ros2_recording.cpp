#include "ros2_recording.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include <sys/stat.h>

#include "cdr_cloud.h"
#include "errors.h"

namespace ostrel_calibrate
{
namespace
{
const char kCloudType[] = "sensor_msgs/msg/PointCloud2";
const char kMetadata[] = "metadata.yaml";
const char kMetadataStart[] = "rosbag2_bagfile_information:";

bool IsFolder(const std::string& path)
{
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool StartsWith(const std::string& path, const char* prefix, std::size_t length)
{
  std::ifstream file(path, std::ios::binary);
  std::string start(length, '\0');
  return file.read(&start[0], static_cast<std::streamsize>(length)) && std::memcmp(start.data(), prefix, length) == 0;
}

bool IsMetadata(const std::string& path)
{
  return !IsFolder(path) && StartsWith(path, kMetadataStart, std::strlen(kMetadataStart));
}

std::string Folder(const std::string& path)
{
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string Unquoted(std::string value)
{
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r'))
    value.pop_back();
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
    return value.substr(1, value.size() - 2);
  return value;
}

// The files a metadata.yaml lists under relative_file_paths, in its order.
std::vector<std::string> ListedFiles(const std::string& metadata)
{
  RequireReadableFile(metadata);
  std::ifstream in(metadata);
  std::vector<std::string> files;
  std::string line;
  bool in_list = false;
  std::size_t list_indent = 0;
  while (std::getline(in, line))
  {
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos)
      continue;
    const std::string text = line.substr(indent);
    if (in_list && text.compare(0, 2, "- ") == 0 && indent >= list_indent)
    {
      files.push_back(Unquoted(text.substr(2)));
      continue;
    }
    in_list = text == "relative_file_paths:";
    list_indent = indent;
  }
  if (files.empty())
    throw InputError(metadata + ": not a rosbag2 metadata.yaml: it lists no relative_file_paths");
  return files;
}

std::string TopicsOf(const std::map<std::string, RecordedTopic>& topics)
{
  std::set<std::string> clouds;
  for (const auto& topic : topics)
    if (topic.second.type == kCloudType)
      clouds.insert(topic.first);
  return ListedTopics(clouds);
}

void RequireCloudTopic(const std::string& path, const RecordedTopic& topic)
{
  if (topic.type != kCloudType)
    throw InputError(path + ": topic " + topic.name + " holds " + (topic.type.empty() ? "no type" : topic.type) +
                     ", not " + kCloudType);
  if (topic.encoding != "cdr")
    throw InputError(path + ": topic " + topic.name + " is serialized as '" + topic.encoding + "', not cdr");
}
}  // namespace

bool IsRos2Recording(const std::string& path)
{
  return IsFolder(path) || IsMetadata(path) || Ros2FileKindOf(path) != Ros2FileKind::kNone;
}

Ros2Recording::Ros2Recording(const std::string& path, const std::string& parent_topic,
                             const std::string& child_topic)
  : path_(path), parent_topic_(parent_topic), child_topic_(child_topic)
{
  const Ros2FileKind kind = Ros2FileKindOf(path);
  if (kind != Ros2FileKind::kNone)
    files_.push_back({path, kind});
  else
  {
    const std::string metadata = IsFolder(path) ? path + "/" + kMetadata : path;
    if (IsFolder(path) && !IsMetadata(metadata))
      throw InputError(path + ": a folder without a rosbag2 " + kMetadata + ", not a recording");
    for (const std::string& name : ListedFiles(metadata))
    {
      const std::string file = Folder(metadata) + "/" + name;
      struct stat status;
      if (stat(file.c_str(), &status) != 0)
        throw InputError(metadata + " names " + name + ", which is missing: " + std::strerror(errno));
      RequireReadableFile(file);
      const Ros2FileKind file_kind = Ros2FileKindOf(file);
      if (file_kind == Ros2FileKind::kNone)
        throw InputError(file + ": neither an MCAP nor an sqlite3 file, as a rosbag2 recording's files are");
      files_.push_back({file, file_kind});
    }
  }
  RequireTopics();
}

void Ros2Recording::RequireTopics() const
{
  const std::set<std::string> wanted{parent_topic_, child_topic_};
  std::map<std::string, RecordedTopic> topics;
  for (const File& file : files_)
  {
    std::size_t found = 0;
    for (const RecordedTopic& topic : OpenRos2File(file.path, file.kind, {})->FindTopics(wanted))
      topics.emplace(topic.name, topic);
    for (const std::string& name : wanted)
      found += topics.count(name);
    if (found == wanted.size())
      break;
  }
  for (const std::string& name : {parent_topic_, child_topic_})
  {
    const auto topic = topics.find(name);
    if (topic == topics.end())
      throw InputError(path_ + ": no " + kCloudType + " topic " + name + " in the recording; its " + kCloudType +
                       " topics: " + TopicsOf(topics));
    RequireCloudTopic(path_, topic->second);
  }
}

void Ros2Recording::Feed(ostrel::CloudPairing& pairing, const std::function<bool()>& done) const
{
  for (const File& file : files_)
  {
    if (done())
      return;
    const std::unique_ptr<Ros2File> reader = OpenRos2File(file.path, file.kind, {parent_topic_, child_topic_});
    RecordedMessage message;
    while (!done() && reader->Next(message))
    {
      RequireCloudTopic(file.path, *message.topic);
      ostrel::CloudPairing::CloudMsg cloud;
      try
      {
        cloud = std::make_shared<const ostrel::CloudMessage>(DecodeCdrCloud(message.data, message.size));
      }
      catch (const std::runtime_error& error)
      {
        throw InputError(file.path + ": " + message.where + " cannot be read: " + error.what());
      }
      AddCloud(pairing, message.topic->name, cloud, parent_topic_, child_topic_, done);
    }
  }
  if (!done())
    pairing.Finish();
}
}  // namespace ostrel_calibrate
