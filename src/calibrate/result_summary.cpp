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

void WriteResultSummary(std::ostream& out, const ostrel::CalibrationResult& result, const std::string& path,
                        int pairs, double seconds)
{
  const ostrel::Pose pose = ostrel::PoseOf(result.transform);
  const double degrees = 180.0 / M_PI;
  char text[512];
  std::snprintf(text, sizeof text,
                "Calibrated %s in %s from %d pairs in %.1f s:\n"
                "  x %.4f m  y %.4f m  z %.4f m\n"
                "  roll %.3f deg  pitch %.3f deg  yaw %.3f deg\n",
                result.child_frame.c_str(), result.parent_frame.c_str(), pairs, seconds, pose.x, pose.y, pose.z,
                pose.roll * degrees, pose.pitch * degrees, pose.yaw * degrees);
  out << text << "  " << ostrel::DescribeSpread(result.spread) << "\n"
      << (path.empty() ? std::string("  no result file (--result-file FILE saves one)")
                       : "  result written to " + path)
      << std::endl;
}
}  // namespace ostrel_calibrate
