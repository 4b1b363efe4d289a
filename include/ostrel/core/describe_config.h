#ifndef OSTREL_CORE_DESCRIBE_CONFIG_H
#define OSTREL_CORE_DESCRIBE_CONFIG_H

#include <string>

#include "ostrel/core/config.h"

namespace ostrel
{
// Why a parameter's value is refused, in the words of every front end's refusal:
// "Invalid parameter voxel_size: 0 (must be a finite number above 0)".
std::string DescribeRefusal(const std::string& name, double value, bool must_be_positive);
// "Invalid parameter x: 1e+300 (must be between -1000 and 1000 m)".
std::string DescribeRefusal(const std::string& name, double value, const ParameterRange& range);
// "Invalid parameter ndt_iterations: 0 (must be at least 1)", "(must be 0 for all cores, or more)",
// "(must be auto or 1 to 50)".
std::string DescribeRefusal(const std::string& name, int value, const WholeRange& range);
}  // namespace ostrel

#endif  // OSTREL_CORE_DESCRIBE_CONFIG_H
