/*
 * Turns a rosbag2 recording, given as a folder, its metadata.yaml or a single storage file, into a
 * stream of decoded point clouds. The constructor settles the list of files and checks the
 * requested topics before anything is decoded, so a bad path or topic fails early with an
 * InputError. Read then goes through that list file by file, and ReadFile merges one cursor per
 * topic by recording time, decodes each message and hands it to the caller's handler. The caller's
 * done callback is asked between files and between messages, so reading can stop early.
 */
#include "ros2_recording.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <sys/stat.h>

#include "cdr_cloud.h"
#include "errors.h"
#include "ostrel/frontend/yaml_file.h"

namespace ostrel_calibrate
{
namespace
{
const char kCloudType[] = "sensor_msgs/msg/PointCloud2";
const char kMetadata[] = "metadata.yaml";
const char kMetadataKey[] = "rosbag2_bagfile_information";

bool IsFolder(const std::string& path)
{
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Its first lines name it, after any comments or a leading ---: that much is
// looked at before a file that may be a recording of GBs is read as YAML.
bool IsMetadata(const std::string& path)
{
  // Opening a folder as a stream may succeed on Linux, so it is ruled out before the read.
  if (IsFolder(path))
    return false;
  std::ifstream file(path, std::ios::binary);
  std::string start(4096, '\0');
  file.read(&start[0], static_cast<std::streamsize>(start.size()));
  // A file shorter than the buffer leaves padding behind; cutting to the count read keeps the
  // search to real content.
  start.resize(static_cast<std::size_t>(file.gcount()));
  const std::string key = std::string(kMetadataKey) + ":";
  // The key must start a line: at the very beginning or right after a newline. An indented key, or
  // one that first appears beyond these 4096 bytes, does not count.
  return start.compare(0, key.size(), key) == 0 || start.find("\n" + key) != std::string::npos;
}

// A path without a slash gives ".", and one directly under the root gives an empty string, which
// still joins correctly once "/" and a name are appended.
std::string Folder(const std::string& path)
{
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The files a metadata.yaml lists under relative_file_paths, in its order, as
// paths: relative to its folder, or to the folder above for the first versions
// of the format, which named the recording's folder in every path.
std::vector<std::pair<std::string, std::string>> ListedFiles(const std::string& metadata)
{
  RequireReadableFile(metadata);
  YAML::Node document;
  try
  {
    document = ostrel::ReadYamlFile(metadata);
  }
  catch (const ostrel::YamlFileError& error)
  {
    // Callers are promised InputError for bad input, so the YAML reader's own error type is
    // converted here.
    throw InputError(error.what());
  }
  // The map checks come before each lookup so that a document of another shape ends in the error
  // below and not in an exception from the YAML library.
  const YAML::Node information = document.IsMap() ? document[kMetadataKey] : YAML::Node();
  const YAML::Node listed = information.IsMap() ? information["relative_file_paths"] : YAML::Node();
  if (!listed.IsSequence() || listed.size() == 0)
    throw InputError(metadata + ": not a rosbag2 metadata.yaml: it lists no relative_file_paths");
  const std::optional<std::string> version = ostrel::YamlText(information["version"]);
  // Version 3 with /data/rec/metadata.yaml and the entry rec/rec_0.db3 takes /data as base and
  // gives /data/rec/rec_0.db3; from version 4 on the base is /data/rec. A missing version counts
  // as the newer layout, while text that does not start with a number parses as 0 and counts as
  // the older one.
  const bool below_folder = version && std::strtol(version->c_str(), nullptr, 10) < 4;
  const std::string base = below_folder ? Folder(Folder(metadata)) : Folder(metadata);
  std::vector<std::pair<std::string, std::string>> files;  // as listed, and the path
  for (const YAML::Node& item : listed)
  {
    const std::optional<std::string> name = ostrel::YamlText(item);
    if (!name || name->empty())
      throw InputError(ostrel::YamlPlace(metadata, item) +
                       ": not a rosbag2 metadata.yaml: relative_file_paths holds something other than a path");
    files.emplace_back(*name, name->front() == '/' ? *name : base + "/" + *name);
  }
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

Ros2Recording::Ros2Recording(const std::string& path, const std::vector<std::string>& topics)
  : path_(path), topics_(topics)
{
  // The content decides first, so a storage file given directly becomes the only entry and no
  // metadata.yaml is looked for beside it.
  const Ros2FileKind kind = Ros2FileKindOf(path);
  if (kind != Ros2FileKind::kNone)
    files_.push_back({path, kind});
  else
  {
    const std::string metadata = IsFolder(path) ? path + "/" + kMetadata : path;
    if (IsFolder(path) && !IsMetadata(metadata))
      throw InputError(path + ": a folder without a rosbag2 " + kMetadata + ", not a recording");
    for (const auto& listed : ListedFiles(metadata))
    {
      const std::string& name = listed.first;
      const std::string& file = listed.second;
      struct stat status;
      // Checked ahead of RequireReadableFile so that a missing file is reported together with the
      // metadata.yaml that names it. errno is still the one stat set.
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

// Gathers topics across the files until every wanted one has been seen, because a topic may first
// appear in a later file. For a name found in several files the first file's type and encoding are
// kept, which is why ReadFile checks the topic again on each message.
void Ros2Recording::RequireTopics() const
{
  const std::set<std::string> wanted(topics_.begin(), topics_.end());
  std::map<std::string, RecordedTopic> topics;
  for (const File& file : files_)
  {
    std::size_t found = 0;
    // The list is returned by value, so it outlives the temporary reader, which is gone before the
    // loop body runs.
    for (const RecordedTopic& topic : OpenRos2File(file.path, file.kind, {})->FindTopics(wanted))
      topics.emplace(topic.name, topic);
    // Counts against the map gathered so far, not just this file's topics, so wanted topics spread
    // over several files still end the scan.
    for (const std::string& name : wanted)
      found += topics.count(name);
    if (found == wanted.size())
      break;
  }
  for (const std::string& name : topics_)
  {
    const auto topic = topics.find(name);
    // A topic can only be missing here after every file was scanned, so the list in the error
    // covers the whole recording.
    if (topic == topics.end())
      throw InputError(path_ + ": no " + kCloudType + " topic " + name + " in the recording; its " + kCloudType +
                       " topics: " + TopicsOf(topics));
    RequireCloudTopic(path_, topic->second);
  }
}

void Ros2Recording::Read(const CloudHandler& on_cloud, const std::function<bool()>& done) const
{
  for (const File& file : files_)
  {
    // Asked before a file is opened, so no cursors are set up for a file nobody needs. Files are
    // not merged with each other: time order holds within one file.
    if (done())
      return;
    ReadFile(file, on_cloud, done);
  }
}

// One reader per topic, merged by the time each message was recorded; ties, and a file
// already in time order, go as the file holds them.
void Ros2Recording::ReadFile(const File& file, const CloudHandler& on_cloud, const std::function<bool()>& done) const
{
  struct Cursor
  {
    std::unique_ptr<Ros2File> reader;
    RecordedMessage message;
    bool has_message = false;
  };
  std::vector<Cursor> cursors;
  for (std::unique_ptr<Ros2File>& reader : OpenRos2Cursors(file.path, file.kind, {topics_.begin(), topics_.end()}))
    cursors.push_back({std::move(reader), {}, false});
  // Points into cursors, which must not grow from here on.
  Cursor* taken = nullptr;  // its message handed on: read on only when more is wanted
  // Every cursor needs its first message loaded before the merge, or the earliest one could be
  // missed.
  for (Cursor& cursor : cursors)
    cursor.has_message = cursor.reader->Next(cursor.message);
  while (!done())
  {
    // Advancing is put off until after done() has been asked, so a finished caller neither pays
    // for another read nor fails on damage further on. It also keeps the message's data valid
    // while it is decoded and handled.
    if (taken != nullptr)
      taken->has_message = taken->reader->Next(taken->message);
    // Picks the smallest (time, position) pair. With times 100, 100 and 90 the message at 90 goes
    // first, then the two at 100 in file order. Cursors that have run out are skipped, and when
    // none is left the file is finished.
    Cursor* next = nullptr;
    for (Cursor& cursor : cursors)
      if (cursor.has_message && (next == nullptr || std::tie(cursor.message.time, cursor.message.position) <
                                                        std::tie(next->message.time, next->message.position)))
        next = &cursor;
    if (next == nullptr)
      return;
    const RecordedMessage& message = next->message;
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
    on_cloud(message.topic->name, cloud);
    taken = next;
  }
}
}  // namespace ostrel_calibrate
