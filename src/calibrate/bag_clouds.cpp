#include "bag_clouds.h"

#include <set>

#include <rosbag/bag.h>
#include <rosbag/view.h>
#include <sensor_msgs/PointCloud2.h>

#include "bag_structure.h"
#include "errors.h"
#include "ostrel/core/calibration.h"
#include "ostrel/incoming_cloud.h"

namespace ostrel_calibrate
{
namespace
{
const char kCloudType[] = "sensor_msgs/PointCloud2";

std::set<std::string> CloudTopics(const rosbag::Bag& bag)
{
  std::set<std::string> topics;
  rosbag::View everything(bag);
  for (const rosbag::ConnectionInfo* connection : everything.getConnections())
    if (connection->datatype == kCloudType)
      topics.insert(connection->topic);
  return topics;
}

std::string Listed(const std::set<std::string>& topics)
{
  if (topics.empty())
    return "none";
  std::string list;
  for (const std::string& topic : topics)
    list += (list.empty() ? "" : ", ") + topic;
  return list;
}
}  // namespace

BagClouds::BagClouds(const std::string& path, const std::string& parent_topic, const std::string& child_topic)
  : path_(path), parent_topic_(parent_topic), child_topic_(child_topic), bag_(new rosbag::Bag)
{
  RequireReadableFile(path);
  const std::string defect = FindBagStructureDefect(path);
  if (!defect.empty())
    throw InputError(path + ": not a readable ROS 1 bag: " + defect);
  std::set<std::string> topics;
  try
  {
    bag_->open(path, rosbag::bagmode::Read);
    topics = CloudTopics(*bag_);
  }
  catch (const std::exception& error)
  {
    throw InputError(path + ": not a readable ROS 1 bag: " + error.what());
  }
  for (const std::string& topic : {parent_topic, child_topic})
    if (!topics.count(topic))
      throw InputError(path + ": no " + kCloudType + " topic " + topic + " in the bag; its " + kCloudType +
                       " topics: " + Listed(topics));
}

BagClouds::~BagClouds() = default;

void BagClouds::Feed(ostrel::CloudPairing& pairing, const std::function<bool()>& done) const
{
  rosbag::View view(*bag_, rosbag::TopicQuery(std::vector<std::string>{parent_topic_, child_topic_}));
  std::size_t index = 0;
  for (auto message = view.begin(); message != view.end() && !done(); ++index)
  {
    sensor_msgs::PointCloud2::ConstPtr cloud;
    std::string topic;
    try
    {
      topic = message->getTopic();
      cloud = message->instantiate<sensor_msgs::PointCloud2>();
      ++message;
    }
    catch (const std::exception& error)
    {
      throw InputError(path_ + ": message " + std::to_string(index) + " cannot be read: " + error.what());
    }
    if (!cloud)
      continue;
    if (topic == parent_topic_)
      pairing.Add(0, cloud);
    if (topic == child_topic_ && !done())
      pairing.Add(1, cloud);
  }
  if (!done())
    pairing.Finish();
}

int BagClouds::CountUsablePairs(int limit) const
{
  int usable = 0;
  ostrel::Cloud parent;
  ostrel::Cloud child;
  ostrel::CloudPairing pairing(
      [&](const ostrel::CloudPairing::CloudMsg& parent_msg, const ostrel::CloudPairing::CloudMsg& child_msg) {
        // As the calibration will judge them: finite points are needed while it registers.
        const bool registering = usable < ostrel::kRegisteredPairs;
        if (ostrel::ConvertIncomingPair(*parent_msg, *child_msg, parent, child, registering).empty())
          ++usable;
      },
      false);
  Feed(pairing, [&] { return usable >= limit; });
  return usable;
}
}  // namespace ostrel_calibrate
