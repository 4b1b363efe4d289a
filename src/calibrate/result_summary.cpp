#include "result_summary.h"

#include <cmath>
#include <cstdio>

#include "errors.h"
#include "ostrel/core/pose.h"

namespace ostrel_calibrate
{
void SaveResult(const ostrel::CalibrationResult& result, const std::string& path)
{
  const std::string failure = ostrel::WriteFileAtomically(path, ostrel::FormatResult(result));
  if (!failure.empty())
    throw InputError("could not write the result to " + path + ": " + failure);
}

void WriteResultSummary(std::ostream& out, const ostrel::CalibrationResult& result, int pairs, double seconds)
{
  char text[512];
  std::snprintf(text, sizeof text, "Calibrated %s in %s from %d pairs in %.1f s",
                result.child_frame.c_str(), result.parent_frame.c_str(), pairs, seconds);
  out << text << ":\n  " << ostrel::DescribeSpread(result.spread) << std::endl;
}
}  // namespace ostrel_calibrate
