/*
 * Puts a mounting search's result on one line: pose, credibility, effort, then the verdict's
 * reasons.
 */
#include "ostrel/core/search/describe_search.h"

#include <iomanip>
#include <sstream>

#include "ostrel/core/pose.h"

namespace ostrel
{
std::string DescribeSearch(const SearchResult& result)
{
  std::ostringstream line;
  // A precision holds until the next one is set: three decimals for metres, two for angles and
  // credibility, one for seconds.
  line << std::fixed << std::setprecision(3)
       << "Mounting search: " << (result.credible ? "found" : "no credible candidate, the best at") << " x "
       << result.pose.x << " y " << result.pose.y << " z " << result.pose.z << " m, roll " << std::setprecision(2)
       << result.pose.roll * kDegreesPerRadian << " pitch " << result.pose.pitch * kDegreesPerRadian << " yaw "
       << result.pose.yaw * kDegreesPerRadian << " deg (credibility " << result.credibility << ", " << result.candidates
       << " starts, " << std::setprecision(1) << result.seconds << " s on " << result.threads << " threads)";
  // The first reason follows a colon, later ones a semicolon; without reasons neither appears.
  const char* separator = ": ";
  for (const std::string& reason : result.verdict.reasons)
  {
    line << separator << reason;
    separator = "; ";
  }
  return line.str();
}
}  // namespace ostrel
