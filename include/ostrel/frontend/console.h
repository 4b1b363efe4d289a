#ifndef OSTREL_FRONTEND_CONSOLE_H
#define OSTREL_FRONTEND_CONSOLE_H

#include <string>
#include <vector>

namespace ostrel
{
// The name every log line of the node starts with, whatever the node is called.
constexpr char kAppName[] = "ostrel";

// A line for the user beside the report. Each front end decides where it goes:
// the node logs it at its level, ostrel_calibrate writes it to standard error.
struct UserLine
{
  enum class Level
  {
    kInfo,
    kWarn,
    kError,
  };
  Level level;
  std::string text;  // without the "[ostrel] " every log line starts with
};
typedef std::vector<UserLine> UserLines;
}  // namespace ostrel

#endif  // OSTREL_FRONTEND_CONSOLE_H
