/*
 * Turns axis numbers and single values into short text for messages.
 */
#include "ostrel/core/describe.h"

#include <cstdio>

namespace ostrel
{
std::string AxisName(int axis)
{
  static const char* const kNames[] = {"along x", "along y", "along z", "about x", "about y", "about z"};
  return axis >= 0 && axis < 6 ? kNames[axis] : "";
}

std::string FormatNumber(const char* format, double value)
{
  char text[64];
  // Expects a format taking one double; text past 63 characters is cut.
  std::snprintf(text, sizeof text, format, value);
  return text;
}
}  // namespace ostrel
