#ifndef OSTREL_CORE_DESCRIBE_H
#define OSTREL_CORE_DESCRIBE_H

#include <string>

namespace ostrel
{
// The small pieces of wording every concern's sentences share.

// "along x", ..., "about z".
std::string AxisName(int axis);

// One number as printf's `format` prints it, for the plain words of reasons.
std::string FormatNumber(const char* format, double value);
}  // namespace ostrel

#endif  // OSTREL_CORE_DESCRIBE_H
