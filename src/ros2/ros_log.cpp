/*
 * Formats log lines with severity, wall-clock time and logger name, and writes them to the stream
 * chosen at construction; the other methods all go through Line.
 */
#include "ros_log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ostrel_ros2
{
namespace
{
// Shared by all RosLog objects, since several write to the same stream.
std::mutex g_output;

const char* Severity(ostrel::UserLine::Level level)
{
  switch (level)
  {
    case ostrel::UserLine::Level::kInfo:
      return "INFO";
    case ostrel::UserLine::Level::kWarn:
      return "WARN";
    case ostrel::UserLine::Level::kError:
      return "ERROR";
  }
  return "INFO";
}
}  // namespace

RosLog::RosLog(std::string logger) : logger_(std::move(logger))
{
  // Only exactly "1" selects standard output; "true" does not.
  const char* use_stdout = std::getenv("RCUTILS_LOGGING_USE_STDOUT");
  to_stdout_ = use_stdout && std::strcmp(use_stdout, "1") == 0;
}

void RosLog::Line(ostrel::UserLine::Level level, const std::string& text) const
{
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::lock_guard<std::mutex> lock(g_output);
  std::FILE* out = to_stdout_ ? stdout : stderr;
  // The padding keeps the fraction right: 123 ns past the second prints as .000000123.
  std::fprintf(out, "[%s] [%lld.%09lld] [%s]: %s\n", Severity(level), ns / 1000000000, ns % 1000000000, logger_.c_str(),
               text.c_str());
  // main's stop watch may end the process with std::_Exit, which need not flush.
  std::fflush(out);
}

void RosLog::Lines(const ostrel::UserLines& lines) const
{
  for (const ostrel::UserLine& line : lines)
    Line(line.level, line.text);
}
}  // namespace ostrel_ros2
