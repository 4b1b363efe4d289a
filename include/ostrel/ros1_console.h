#ifndef OSTREL_ROS1_CONSOLE_H
#define OSTREL_ROS1_CONSOLE_H

#include <string>

#include <ros/console.h>

namespace ostrel
{
// The name in the "[...] " every line of the node starts with: kAppName, or what
// SetLogName chose (one node per child of a rig tells its lines apart so).
const char* LogName();
void SetLogName(const std::string& name);

// Writes one line in rosconsole's format even once ROS has shut down.
// roscpp's shutdown also shuts rosconsole down, after which the logging macros
// are silent; this hands the line straight to rosconsole's own formatter, so the
// user still sees it as a normal log line (ROSCONSOLE_FORMAT applies).
void LogPastShutdown(ros::console::Level level, const std::string& text);
}  // namespace ostrel

#endif  // OSTREL_ROS1_CONSOLE_H
