#ifndef OSTREL_ROS2_ROS_LOG_H
#define OSTREL_ROS2_ROS_LOG_H

#include <string>

#include "ostrel/frontend/console.h"

namespace ostrel_ros2
{
// Writes log lines as a ROS 2 node's logger does by default,
// "[INFO] [1767225600.123456789] [ostrel]: text", on standard error unless
// RCUTILS_LOGGING_USE_STDOUT=1, so that standard output carries the report alone.
class RosLog
{
public:
  explicit RosLog(std::string logger);

  void Line(ostrel::UserLine::Level level, const std::string& text) const;
  void Lines(const ostrel::UserLines& lines) const;
  void Info(const std::string& text) const { Line(ostrel::UserLine::Level::kInfo, text); }
  void Warn(const std::string& text) const { Line(ostrel::UserLine::Level::kWarn, text); }
  void Error(const std::string& text) const { Line(ostrel::UserLine::Level::kError, text); }

private:
  std::string logger_;
  bool to_stdout_;
};
}  // namespace ostrel_ros2

#endif  // OSTREL_ROS2_ROS_LOG_H
