#ifndef OSTREL_CORE_DESCRIBE_ESTIMATE_QUALITY_H
#define OSTREL_CORE_DESCRIBE_ESTIMATE_QUALITY_H

#include <string>

#include "ostrel/core/estimate_quality.h"

namespace ostrel
{
// "Averaged 49 estimates: spread x 0.10 cm, ..." for the log.
std::string DescribeSpread(const EstimateSpread& spread);

// What to say when the spread is not trustworthy.
std::string SpreadWarning();
}  // namespace ostrel

#endif  // OSTREL_CORE_DESCRIBE_ESTIMATE_QUALITY_H
