/*
 * Words what the user reads about parameters at start-up; the texts are returned and the caller
 * logs them. StartupLines is meant to be called once per row, right after that row's value was
 * read, so it can rely only on rows up to `index`. That is why the initial guess, spread over six
 * rows, waits for the last of them. The other two functions word the complaints about a value of
 * the wrong kind or beyond the range of an int.
 */
#include "ostrel/frontend/startup_log.h"

#include <cstdio>
#include <limits>

namespace ostrel
{
namespace
{
// "name: value" as the start-up log has always shown it: numbers to two decimals.
std::string StartupValue(const Parameter& parameter)
{
  if (!parameter.number)
    return parameter.Shown();
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", *parameter.number);
  return text;
}
}  // namespace

// Both tables have to come from ParameterTable, so that `index` names the same parameter in each.
UserLines StartupLines(const std::vector<Parameter>& parameters, const std::vector<Parameter>& defaults,
                       std::size_t index)
{
  UserLines lines;
  const Parameter& parameter = parameters[index];
  const bool shown = parameter.startup == StartupLog::kAlways ||
                     (parameter.startup == StartupLog::kWhenChanged && parameter.Shown() != defaults[index].Shown());
  if (shown)
    lines.push_back({UserLine::Level::kInfo, std::string(parameter.name) + ": " + StartupValue(parameter) +
                                                 (parameter.note ? parameter.note : "")});
  const auto in_guess = [&](std::size_t at) {
    return at < parameters.size() && parameters[at].startup == StartupLog::kInGuessLine;
  };
  // With x to yaw at indexes 7 to 12, calls for 7 to 11 stop here because another guess row
  // follows; the call for 12 goes on.
  if (!in_guess(index) || in_guess(index + 1))
    return lines;
  // The guess in one line once its last value is read, then what looks like degrees.
  double guess[6] = {};
  std::size_t count = 0;
  // Values are taken by position, and the bound on `count` keeps the array from overrunning should
  // the table gain a seventh guess row.
  for (const Parameter& value : parameters)
    if (value.startup == StartupLog::kInGuessLine && count < 6)
      guess[count++] = *value.number;
  char text[256];
  std::snprintf(text, sizeof text, "Initialization Transform x: %.2f y: %.2f z: %.2f roll: %.2f pitch: %.2f yaw: %.2f",
                guess[0], guess[1], guess[2], guess[3], guess[4], guess[5]);
  lines.push_back({UserLine::Level::kInfo, text});
  for (const Parameter& angle : parameters)
  {
    const std::string warning =
        angle.angle ? RadiansWarning(std::string("Parameter ") + angle.name, *angle.number) : "";
    if (!warning.empty())
      lines.push_back({UserLine::Level::kWarn, warning});
  }
  return lines;
}

// The kind is read off the value pointer that is set, with number as what remains. An empty
// fallback is written as '' so that the sentence does not show a gap.
std::string WrongKindWarning(const Parameter& parameter, const std::string& given, const std::string& fallback)
{
  const char* kind = parameter.text     ? "text"
                     : parameter.flag   ? "bool"
                     : parameter.whole  ? "whole number"
                     : parameter.frames ? "whole number of frames nor auto"
                                        : "number";
  return std::string("Parameter ") + parameter.name + " is set to " + given + ", which is not a " + kind +
         ": using the default " + (fallback.empty() ? "''" : fallback) + " instead";
}

// Takes the value as text because, by its nature, it does not fit the int it was meant for, such
// as 4294967297.
std::string BeyondWholeProblem(const Parameter& parameter, const std::string& given)
{
  return std::string("Invalid parameter ") + parameter.name + ": " + given + " (must be a whole number between " +
         std::to_string(std::numeric_limits<int>::min()) + " and " + std::to_string(std::numeric_limits<int>::max()) +
         ")";
}
}  // namespace ostrel
