#ifndef OSTREL_ROS2_NAMES_H
#define OSTREL_ROS2_NAMES_H

#include <string>
#include <utility>
#include <vector>

namespace ostrel_ros2
{
// A remapping rule as given: "-r from:=to", or "-r node:from:=to" for one node alone.
struct Remap
{
  std::string node;  // empty: every node
  std::string from;
  std::string to;
};

// Where the node sits in the graph and how it renames its topics.
struct NodeName
{
  std::string name = "ostrel";
  std::string name_space = "/";
  std::vector<Remap> remaps;
};

// Empty when `name` can name a ROS 2 topic (relative, absolute or "~/..."), otherwise why not.
std::string FindTopicNameProblem(const std::string& name);

// A topic as ROS 2 resolves it for the node: relative names under its namespace,
// "~" under the node itself, then the first remapping rule that matches. Throws
// std::invalid_argument saying what is wrong with a name that cannot be resolved.
std::string ResolveTopic(const std::string& name, const NodeName& node);

// The DDS topic of a ROS topic: "rt" before its fully qualified name.
std::string DdsTopicName(const std::string& resolved);

// The logger's name, as rcl forms it from the namespace and the node name ("robot.ostrel").
std::string LoggerName(const NodeName& node);
}  // namespace ostrel_ros2

#endif  // OSTREL_ROS2_NAMES_H
