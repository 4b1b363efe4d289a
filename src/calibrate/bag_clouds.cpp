#include "bag_clouds.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <rosbag/bag.h>
#include <rosbag/view.h>
#include <sensor_msgs/PointCloud2.h>

#include "bag_structure.h"
#include "errors.h"
#include "ostrel/core/result/report.h"
#include "ostrel/ros1_cloud.h"

namespace ostrel_calibrate
{
namespace
{
const char kCloudType[] = "sensor_msgs/PointCloud2";

// A connection named sensor_msgs/PointCloud2 whose definition is another: its every message would be passed
// over as of another type, and the bag would seem to hold no pair at all.
void RefuseOtherDefinitions(const rosbag::Bag& bag, const std::string& path, const std::vector<std::string>& topics)
{
  const std::string md5 = ros::message_traits::MD5Sum<sensor_msgs::PointCloud2>::value();
  rosbag::View view(bag, rosbag::TopicQuery(topics));
  for (const rosbag::ConnectionInfo* connection : view.getConnections())
    if (connection->datatype == kCloudType && connection->md5sum != "*" && connection->md5sum != md5)
      throw InputError(path + ": topic " + ostrel::PrintableText(connection->topic) + " is recorded as " + kCloudType +
                       " with md5sum " + ostrel::PrintableText(connection->md5sum) + ", not the " + md5 +
                       " of the message this program reads: recorded from another definition of it?");
}

std::set<std::string> CloudTopics(const rosbag::Bag& bag)
{
  std::set<std::string> topics;
  rosbag::View everything(bag);
  for (const rosbag::ConnectionInfo* connection : everything.getConnections())
    if (connection->datatype == kCloudType)
      topics.insert(connection->topic);
  return topics;
}

// Walks a serialized sensor_msgs/PointCloud2. ROS sizes each array from its
// stored length before it sees whether the message holds that much.
class SerializedCloud
{
public:
  explicit SerializedCloud(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

  bool Fits()
  {
    Skip(4 + 8);   // header: seq, stamp
    SkipArray(1);  // frame_id
    Skip(4 + 4);   // height, width
    const std::uint64_t fields = Length();
    for (std::uint64_t i = 0; i < fields && fits_; ++i)
    {
      SkipArray(1);     // name
      Skip(4 + 1 + 4);  // offset, datatype, count
    }
    Skip(1 + 4 + 4);  // is_bigendian, point_step, row_step
    SkipArray(1);     // data
    Skip(1);          // is_dense
    return fits_;
  }

private:
  void Skip(std::uint64_t count)
  {
    fits_ = fits_ && count <= bytes_.size() - at_;
    at_ = fits_ ? at_ + count : at_;
  }
  std::uint64_t Length()
  {
    std::uint32_t length = 0;
    if (fits_ && bytes_.size() - at_ >= 4)
      std::memcpy(&length, &bytes_[at_], 4);
    Skip(4);
    return fits_ ? length : 0;
  }
  void SkipArray(std::uint64_t element_size) { Skip(Length() * element_size); }

  const std::vector<std::uint8_t>& bytes_;
  std::uint64_t at_ = 0;
  bool fits_ = true;
};

// The cloud of one message, or null for a message of another type.
ostrel::CloudPairing::CloudMsg ReadCloud(const rosbag::MessageInstance& message)
{
  if (!message.isType<sensor_msgs::PointCloud2>())
    return nullptr;
  std::vector<std::uint8_t> bytes(message.size());
  ros::serialization::OStream out(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  message.write(out);
  if (!SerializedCloud(bytes).Fits())
    throw std::runtime_error(std::to_string(bytes.size()) + " bytes that do not hold the " + kCloudType +
                             " its connection on " + message.getTopic() +
                             " declares (its lengths run past its end): was a message of another type recorded "
                             "on that topic, or is the bag damaged?");
  sensor_msgs::PointCloud2 cloud;
  {
    ros::serialization::IStream in(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    ros::serialization::deserialize(in, cloud);
  }
  return std::make_shared<const ostrel::CloudMessage>(ostrel::ToCloudMessage(std::move(cloud)));
}

// A bag loads and unloads its encryption plugin as it is made, opened and
// destroyed, through a class loader that is not safe for several threads: a
// rig's children read their bags side by side.
std::mutex& PluginLoading()
{
  static std::mutex loading;
  return loading;
}
}  // namespace

BagClouds::BagClouds(const std::string& path, const std::vector<std::string>& topics) : path_(path), topics_(topics)
{
  RequireReadableFile(path);
  const std::string defect = FindBagStructureDefect(path);
  if (!defect.empty())
    throw InputError(path + ": not a readable ROS 1 bag: " + defect);
  std::set<std::string> clouds;
  try
  {
    const std::lock_guard<std::mutex> lock(PluginLoading());
    bag_.reset(new rosbag::Bag);
    bag_->open(path, rosbag::bagmode::Read);
    clouds = CloudTopics(*bag_);
  }
  catch (const std::exception& error)
  {
    throw InputError(path + ": not a readable ROS 1 bag: " + error.what());
  }
  for (const std::string& topic : topics)
    if (!clouds.count(topic))
      throw InputError(path + ": no " + kCloudType + " topic " + topic + " in the bag; its " + kCloudType +
                       " topics: " + ListedTopics(clouds));
  RefuseOtherDefinitions(*bag_, path, topics);
}

BagClouds::~BagClouds()
{
  const std::lock_guard<std::mutex> lock(PluginLoading());
  bag_.reset();
}

void BagClouds::Read(const CloudHandler& on_cloud, const std::function<bool()>& done) const
{
  rosbag::View view(*bag_, rosbag::TopicQuery(topics_));
  std::size_t index = 0;
  for (auto message = view.begin(); message != view.end() && !done(); ++index)
  {
    ostrel::CloudPairing::CloudMsg cloud;
    std::string topic;
    try
    {
      topic = message->getTopic();
      cloud = ReadCloud(*message);
      ++message;
    }
    catch (const std::exception& error)
    {
      throw InputError(path_ + ": message " + std::to_string(index) + " cannot be read: " + error.what());
    }
    if (cloud)
      on_cloud(topic, cloud);
  }
}
}  // namespace ostrel_calibrate
