/*
 * Checks one numeric parameter and returns the complaint as text, empty when the value passes.
 */
#include "ostrel/parameters.h"

#include <cmath>
#include <sstream>

namespace ostrel
{
std::string CheckParameter(const std::string& name, double value, bool must_be_positive)
{
  // NaN and infinities fail here; 0.0 fails only when must_be_positive is set.
  if (std::isfinite(value) && (!must_be_positive || value > 0.0))
    return "";
  std::ostringstream reason;
  reason << "Invalid parameter " << name << ": " << value << " (must be a finite number"
         << (must_be_positive ? " above 0)" : ")");
  return reason.str();
}
}  // namespace ostrel
