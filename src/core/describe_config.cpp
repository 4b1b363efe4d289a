/*
 * Words the messages for refused settings, naming the setting, its value and what would be
 * accepted. The functions assume the value was already refused and do not check that themselves,
 * except to choose the wording.
 */
#include "ostrel/core/describe_config.h"

#include <sstream>

namespace ostrel
{
std::string DescribeRefusal(const std::string& name, double value, bool must_be_positive)
{
  std::ostringstream reason;
  reason << "Invalid parameter " << name << ": " << value << " (must be a finite number"
         << (must_be_positive ? " above 0)" : ")");
  return reason.str();
}

std::string DescribeRefusal(const std::string& name, double value, const ParameterRange& range)
{
  // Not a usable number at all is said as such, before the range.
  if (!Accepts(value, range.must_be_positive))
    return DescribeRefusal(name, value, range.must_be_positive);
  std::ostringstream reason;
  reason << "Invalid parameter " << name << ": " << value << " (must be between " << range.low << " and " << range.high
         << range.unit << ")";
  return reason.str();
}

// The auto wording comes first, then the meaning of zero, then the plain minimum. A search_threads
// of -1 reads "Invalid parameter search_threads: -1 (must be 0 for all cores, or more)".
std::string DescribeRefusal(const std::string& name, int value, const WholeRange& range)
{
  std::string must;
  if (range.or_auto)
    must = "auto or " + std::to_string(range.low) + " to " + std::to_string(range.high);
  else if (range.zero_means)
    must = std::string("0 for ") + range.zero_means + ", or more";
  else
    must = "at least " + std::to_string(range.low);
  return "Invalid parameter " + name + ": " + std::to_string(value) + " (must be " + must + ")";
}
}  // namespace ostrel
