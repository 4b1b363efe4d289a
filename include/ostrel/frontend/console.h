#ifndef OSTREL_FRONTEND_CONSOLE_H
#define OSTREL_FRONTEND_CONSOLE_H

#include <string>

#include <ros/console.h>

namespace ostrel
{
// The name every log line of the node starts with, whatever the node is called.
constexpr char kAppName[] = "ostrel";

// Writes one line in rosconsole's format even once ROS has shut down.
// roscpp's shutdown also shuts rosconsole down, after which the logging macros
// are silent; this hands the line straight to rosconsole's own formatter, so the
// user still sees it as a normal log line (ROSCONSOLE_FORMAT applies).
void LogPastShutdown(ros::console::Level level, const std::string& text);
}  // namespace ostrel

#endif  // OSTREL_FRONTEND_CONSOLE_H
