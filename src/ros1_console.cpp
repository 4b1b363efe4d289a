/*
 * Keeps the name used in log lines in one static string and prints directly through rosconsole's
 * formatter.
 */
#include "ostrel/ros1_console.h"

#include <cstdio>

#include "ostrel/frontend/console.h"

namespace ostrel
{
namespace
{
std::string& ChosenLogName()
{
  static std::string name = kAppName;
  return name;
}
}  // namespace

const char* LogName()
{
  // The pointer leads into the shared string, so a later SetLogName can invalidate it.
  return ChosenLogName().c_str();
}

void SetLogName(const std::string& name)
{
  ChosenLogName() = name;
}

void LogPastShutdown(ros::console::Level level, const std::string& text)
{
  // The location gives the formatter a real logger handle for a ${logger} token.
  static ros::console::LogLocation location = {false, false, ros::console::levels::Count, nullptr};
  if (!location.initialized_)
    ros::console::initializeLogLocation(&location, ROSCONSOLE_DEFAULT_NAME, level);
  ros::console::g_formatter.print(location.logger_, level, text.c_str(), __FILE__, __func__, __LINE__);
  // The formatter writes Warn and above to stderr and the rest to stdout, so this flushes the
  // stream just used.
  std::fflush(level >= ros::console::levels::Warn ? stderr : stdout);
}
}  // namespace ostrel
