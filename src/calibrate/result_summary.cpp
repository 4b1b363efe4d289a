/*
 * Formats the heading line of a calibration's summary through a fixed buffer, so a line longer
 * than 511 characters is cut.
 */
#include "result_summary.h"

#include <cmath>
#include <cstdio>

namespace ostrel_calibrate
{
void WriteResultSummary(std::ostream& out, const ostrel::CalibrationResult& result, int pairs, double seconds)
{
  char text[512];
  std::snprintf(text, sizeof text, "Calibrated %s in %s from %d pairs in %.1f s", result.child_frame.c_str(),
                result.parent_frame.c_str(), pairs, seconds);
  out << text << ":\n";
}
}  // namespace ostrel_calibrate
