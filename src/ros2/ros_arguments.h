#ifndef OSTREL_ROS2_ROS_ARGUMENTS_H
#define OSTREL_ROS2_ROS_ARGUMENTS_H

#include <stdexcept>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "names.h"

namespace ostrel_ros2
{
// A command line the node cannot start from; what() says what is wrong with it.
class ArgumentError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

// One parameter value as the command line or a parameters file gave it.
struct ParameterSetting
{
  std::string name;
  YAML::Node value;
  std::string origin;  // "-p" or the parameters file, for the user's warning
};

struct RosArguments
{
  NodeName node;
  std::vector<ParameterSetting> parameters;  // in the order given: a later value wins
  std::string distro;                        // --ros-distro, else ROS_DISTRO; may be empty
  bool help = false;
};

// The node's command line as a ROS 2 program reads it: its own options, then
// --ros-args with -p NAME:=VALUE (VALUE read as YAML), --params-file FILE
// (the "NODE: ros__parameters:" form), -r __node:=NAME, -r __ns:=NS and
// -r FROM:=TO, up to a lone "--". `ros_distro` is ROS_DISTRO's value (or null).
RosArguments ParseArguments(const std::vector<std::string>& args, const char* ros_distro);

// The parameters a parameters file holds for `node`, flattened to dotted names.
std::vector<ParameterSetting> ReadParamsFile(const std::string& path, const NodeName& node);

// What --help prints.
std::string Usage();
}  // namespace ostrel_ros2

#endif  // OSTREL_ROS2_ROS_ARGUMENTS_H
