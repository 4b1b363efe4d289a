// Publishes one fixed transform, latched on /tf_static, until interrupted:
//   static_transform_publisher x y z yaw pitch roll parent child [period_ms]
//   static_transform_publisher x y z qx qy qz qw parent child [period_ms]
// The first form is the line the calibration report prints. A latched static
// transform needs no repetition, so period_ms is checked and otherwise unused.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <geometry_msgs/TransformStamped.h>
#include <ros/ros.h>
#include <tf2_ros/static_transform_broadcaster.h>
#include <Eigen/Geometry>

#include "ostrel/core/pose.h"
#include "ostrel/frontend/parameters.h"

namespace
{
const char kUsage[] =
    "usage: static_transform_publisher x y z yaw pitch roll parent_frame child_frame [period_ms]\n"
    "       static_transform_publisher x y z qx qy qz qw parent_frame child_frame [period_ms]\n"
    "  angles in rad, applied as yaw about Z, then pitch about Y, then roll about X\n";

struct StaticTransform
{
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
  std::string parent;
  std::string child;
};

std::optional<double> FiniteNumber(const std::string& text)
{
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// tf2 refuses frame ids with a leading slash, which tf's command lines carry.
std::string Tf2FrameId(std::string frame)
{
  while (!frame.empty() && frame.front() == '/')
    frame.erase(0, 1);
  return frame;
}

// The quaternion form has a number where the Euler form has the parent frame.
bool IsQuaternionForm(const std::vector<std::string>& args)
{
  return (args.size() == 9 || args.size() == 10) && FiniteNumber(args[6]).has_value();
}

// The transform the arguments describe, or an empty optional with `why` said.
std::optional<StaticTransform> ParseArguments(const std::vector<std::string>& args, std::string& why)
{
  const bool quaternion = IsQuaternionForm(args);
  const std::size_t numbers = quaternion ? 7 : 6;
  if (args.size() != numbers + 2 && args.size() != numbers + 3)
  {
    why = "expected 8 to 10 arguments, got " + std::to_string(args.size());
    return std::nullopt;
  }
  std::vector<double> values;
  for (std::size_t i = 0; i < args.size(); ++i)
  {
    if (i == numbers || i == numbers + 1)
      continue;
    const std::optional<double> value = FiniteNumber(args[i]);
    if (!value)
    {
      why = "not a finite number: '" + args[i] + "'";
      return std::nullopt;
    }
    values.push_back(*value);
  }
  StaticTransform transform;
  transform.translation = Eigen::Vector3d(values[0], values[1], values[2]);
  if (quaternion)
  {
    const Eigen::Quaterniond q(values[6], values[3], values[4], values[5]);
    if (q.norm() < 1e-9)
    {
      why = "the quaternion is zero";
      return std::nullopt;
    }
    transform.rotation = q.normalized();
  }
  else
  {
    transform.rotation = Eigen::Quaterniond(ostrel::PoseRotation(values[5], values[4], values[3]));
  }
  transform.parent = Tf2FrameId(args[numbers]);
  transform.child = Tf2FrameId(args[numbers + 1]);
  if (transform.parent.empty() || transform.child.empty())
    why = "frame names must not be empty";
  else if (transform.parent == transform.child)
    why = "parent and child frame are the same: '" + transform.parent + "'";
  if (!why.empty())
    return std::nullopt;
  return transform;
}

// Degrees typed where radians are meant turn the transform by whole revolutions
// and more; the node and ostrel_calibrate warn the same way about the guess. `args` are ones
// ParseArguments accepted.
void WarnIfNotRadians(const std::vector<std::string>& args)
{
  if (IsQuaternionForm(args))
    return;
  const char* const names[] = {"yaw", "pitch", "roll"};
  for (int i = 0; i < 3; ++i)
  {
    const std::string warning = ostrel::RadiansWarning(std::string("Argument ") + names[i], *FiniteNumber(args[3 + i]));
    if (!warning.empty())
      ROS_WARN("%s", warning.c_str());
  }
}

geometry_msgs::TransformStamped ToMessage(const StaticTransform& transform)
{
  geometry_msgs::TransformStamped msg;
  msg.header.stamp = ros::Time::now();
  msg.header.frame_id = transform.parent;
  msg.child_frame_id = transform.child;
  msg.transform.translation.x = transform.translation.x();
  msg.transform.translation.y = transform.translation.y();
  msg.transform.translation.z = transform.translation.z();
  msg.transform.rotation.x = transform.rotation.x();
  msg.transform.rotation.y = transform.rotation.y();
  msg.transform.rotation.z = transform.rotation.z();
  msg.transform.rotation.w = transform.rotation.w();
  return msg;
}
}  // namespace

int main(int argc, char** argv)
{
  std::vector<std::string> args;
  ros::removeROSArgs(argc, argv, args);
  args.erase(args.begin());
  std::string why;
  const std::optional<StaticTransform> transform = ParseArguments(args, why);
  if (!transform)
  {
    std::fprintf(stderr, "static_transform_publisher: %s\n%s", why.c_str(), kUsage);
    return 1;
  }
  ros::init(argc, argv, "static_transform_publisher", ros::init_options::AnonymousName);
  ros::NodeHandle handle;
  WarnIfNotRadians(args);
  tf2_ros::StaticTransformBroadcaster broadcaster;
  broadcaster.sendTransform(ToMessage(*transform));
  ROS_INFO("publishing %s -> %s on /tf_static", transform->parent.c_str(), transform->child.c_str());
  ros::spin();
  return 0;
}
