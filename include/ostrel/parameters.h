#ifndef OSTREL_PARAMETERS_H
#define OSTREL_PARAMETERS_H

#include <stdexcept>
#include <string>

namespace ostrel
{
// A parameter value the calibration cannot work with; what() names it and says why.
class ParameterError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

// Empty when `value` is usable for parameter `name`, otherwise why it is not.
// Every value must be finite; `must_be_positive` also demands a value above zero.
std::string CheckParameter(const std::string& name, double value, bool must_be_positive);
}  // namespace ostrel

#endif  // OSTREL_PARAMETERS_H
