#ifndef OSTREL_ROS2_PARAMETER_VALUES_H
#define OSTREL_ROS2_PARAMETER_VALUES_H

#include <string>
#include <vector>

#include "ostrel/frontend/console.h"
#include "ostrel/frontend/parameters.h"
#include "ros_arguments.h"

namespace ostrel_ros2
{
struct AppliedParameters
{
  ostrel::UserLines lines;  // what the start-up log says, up to the refusal
  std::string refusal;      // empty, or why the node cannot start from a value
};

// Sets `settings` from the values given, parameter by parameter in the table's
// order, and returns what the start-up log says: each value as the ROS 1 node
// shows it, a value of the wrong kind refused with the ROS 1 node's warning
// (the default is kept), and a name the node does not know. A whole number
// beyond 32 bits stops it there, as it stops the ROS 1 node.
AppliedParameters ApplyParameters(const std::vector<ParameterSetting>& given, ostrel::FrontendSettings& settings);
}  // namespace ostrel_ros2

#endif  // OSTREL_ROS2_PARAMETER_VALUES_H
