// Publishes the clouds of two LiDARs on one rig, ray cast in a static yard,
// the child mounted on the parent at a known transform: ground truth for the
// calibration node.
#include <cmath>
#include <cstdint>
#include <string>

#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>

#include "cloud_message.h"
#include "lidar_model.h"
#include "mounting.h"
#include "scene.h"

namespace ostrel_sim
{
namespace
{
constexpr char kName[] = "ostrel_lidar_sim";
constexpr std::uint32_t kParentSensor = 0;
constexpr std::uint32_t kChildSensor = 1;

// Off centre and turned in the yard, so the scan has no symmetry that lines
// up with the sensor's axes.

struct Settings
{
  std::string parent_topic;
  std::string child_topic;
  std::string parent_frame;
  std::string child_frame;
  Mounting T_parent_child;
  double rate;
  int seed;
  double range_noise;
  double stamp_offset;
  int frames;
};

std::string StringParam(const ros::NodeHandle& node, const char* name, const std::string& fallback)
{
  std::string value;
  node.param<std::string>(name, value, fallback);
  ROS_INFO("[%s] %s: %s", kName, name, value.c_str());
  return value;
}

double DoubleParam(const ros::NodeHandle& node, const char* name, double fallback)
{
  double value;
  node.param(name, value, fallback);
  ROS_INFO("[%s] %s: %g", kName, name, value);
  return value;
}

int IntParam(const ros::NodeHandle& node, const char* name, int fallback)
{
  int value;
  node.param(name, value, fallback);
  ROS_INFO("[%s] %s: %d", kName, name, value);
  return value;
}

// The mounting is logged as one line of its own, for scripts to parse.
Mounting ReadMounting(const ros::NodeHandle& node)
{
  Mounting m;
  node.param("x", m.x, 1.2);
  node.param("y", m.y, -0.45);
  node.param("z", m.z, 0.3);
  node.param("roll", m.roll, 0.03);
  node.param("pitch", m.pitch, -0.05);
  node.param("yaw", m.yaw, 0.21);
  ROS_INFO("[%s] True transform x: %.6f y: %.6f z: %.6f roll: %.6f pitch: %.6f yaw: %.6f", kName, m.x, m.y, m.z, m.roll,
           m.pitch, m.yaw);
  return m;
}

Settings ReadSettings(const ros::NodeHandle& node)
{
  Settings settings;
  settings.parent_topic = StringParam(node, "parent_topic", "/lidar_parent/points");
  settings.child_topic = StringParam(node, "child_topic", "/lidar_child/points");
  settings.parent_frame = StringParam(node, "parent_frame", "lidar_parent");
  settings.child_frame = StringParam(node, "child_frame", "lidar_child");
  settings.rate = DoubleParam(node, "rate", 10.0);
  settings.seed = IntParam(node, "seed", 1);
  settings.range_noise = DoubleParam(node, "range_noise", 0.01);
  settings.stamp_offset = DoubleParam(node, "stamp_offset", 0.004);
  settings.frames = IntParam(node, "frames", 0);
  settings.T_parent_child = ReadMounting(node);
  return settings;
}

// Empty when the settings can be simulated, otherwise what is wrong.
std::string FindInvalidSetting(const Settings& s)
{
  const Mounting& m = s.T_parent_child;
  for (double value : {m.x, m.y, m.z, m.roll, m.pitch, m.yaw, s.stamp_offset})
  {
    if (!std::isfinite(value))
      return "the mounting and stamp_offset must be finite numbers";
  }
  if (!(std::isfinite(s.rate) && s.rate > 0.0))
    return "rate must be a finite number above 0";
  if (!(std::isfinite(s.range_noise) && s.range_noise >= 0.0))
    return "range_noise must be a finite number, 0 or more";
  if (s.frames < 0)
    return "frames must be 0 (forever) or more";
  return "";
}

void LogScan(const char* sensor, const Scan& scan)
{
  std::size_t returns = 0;
  for (const RayReturn& ray : scan.returns)
    returns += ray.HasReturn() ? 1 : 0;
  ROS_INFO("[%s] %s: %d rings x %d columns, %zu of %zu rays return", kName, sensor, scan.rings, scan.columns, returns,
           scan.returns.size());
}

// A bounded run is meant for someone listening: its frames are not spent
// before both topics have a subscriber.
void WaitForSubscribers(const ros::Publisher& parent, const ros::Publisher& child)
{
  ROS_INFO("[%s] Waiting for subscribers on both topics", kName);
  while (ros::ok() && (parent.getNumSubscribers() == 0 || child.getNumSubscribers() == 0))
    ros::WallDuration(0.02).sleep();
}

void PublishFrame(const Settings& s, std::uint32_t frame, const Scan& parent_scan, const Scan& child_scan,
                  const ros::Publisher& parent, const ros::Publisher& child)
{
  const std::uint32_t seed = static_cast<std::uint32_t>(s.seed);
  RangeNoise parent_noise(s.range_noise, seed, frame, kParentSensor);
  RangeNoise child_noise(s.range_noise, seed, frame, kChildSensor);
  const ros::Time stamp = ros::Time::now();
  parent.publish(MakeDenseCloud(parent_scan, parent_noise, s.parent_frame, stamp));
  child.publish(MakeOrganizedCloud(child_scan, child_noise, s.child_frame, stamp + ros::Duration(s.stamp_offset)));
}

int Run()
{
  ros::NodeHandle node;
  const ros::NodeHandle private_node("~");
  const Settings settings = ReadSettings(private_node);
  const std::string problem = FindInvalidSetting(settings);
  if (!problem.empty())
  {
    ROS_ERROR("[%s] Invalid parameters: %s", kName, problem.c_str());
    return 1;
  }

  const Scene scene = MakeYardScene();
  const Eigen::Isometry3d T_world_parent = ToIsometry(kT_world_parent);
  const Eigen::Isometry3d T_world_child = T_world_parent * ToIsometry(settings.T_parent_child);
  const Scan parent_scan = CastScan(scene, kParentLidar, T_world_parent);
  const Scan child_scan = CastScan(scene, kChildLidar, T_world_child);
  LogScan("parent", parent_scan);
  LogScan("child", child_scan);

  const ros::Publisher parent = node.advertise<sensor_msgs::PointCloud2>(settings.parent_topic, 2);
  const ros::Publisher child = node.advertise<sensor_msgs::PointCloud2>(settings.child_topic, 2);
  if (settings.frames > 0)
    WaitForSubscribers(parent, child);

  ros::Rate rate(settings.rate);
  std::uint32_t frame = 0;
  for (; ros::ok() && (settings.frames == 0 || frame < static_cast<std::uint32_t>(settings.frames)); ++frame)
  {
    PublishFrame(settings, frame, parent_scan, child_scan, parent, child);
    rate.sleep();
  }
  // Only a bounded run ends with the node still up. Sending is asynchronous,
  // so its last frame is given time to leave before the node goes.
  if (ros::ok())
  {
    ROS_INFO("[%s] Published %u frames", kName, frame);
    ros::WallDuration(0.5).sleep();
  }
  return 0;
}
}  // namespace
}  // namespace ostrel_sim

int main(int argc, char** argv)
{
  ros::init(argc, argv, ostrel_sim::kName);
  return ostrel_sim::Run();
}
