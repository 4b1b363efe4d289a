/*
 * Words the rig's motion and the time offset between the two sensors for the user. Inputs are in
 * seconds and radians, the text in milliseconds and degrees.
 */
#include "ostrel/core/motion/describe_motion.h"

#include <cmath>
#include <cstdio>

#include "ostrel/core/describe.h"

namespace ostrel
{
namespace
{
// "30.1 ms after", "2.0 ms before".
std::string Lag(double seconds)
{
  char text[48];
  // The sign goes into the word, so the number is never negative: -0.002 reads "2.0 ms before",
  // and zero counts as "after".
  std::snprintf(text, sizeof text, "%.1f ms %s", std::abs(seconds) * 1000.0, seconds < 0.0 ? "before" : "after");
  return text;
}
}  // namespace

std::string DescribeMotion(const RigMotion& motion, double stamp_offset)
{
  return "The rig is moving: " + FormatNumber("%.1f", motion.speed) + " m/s, turning " +
         FormatNumber("%.1f", motion.turn_rate * 180.0 / M_PI) + " deg/s (the child's stamps " +
         FormatNumber("%.1f", std::abs(stamp_offset) * 1000.0) + " ms " + (stamp_offset < 0.0 ? "before" : "after") +
         " the parent's)";
}

std::string DescribeTimeOffset(const TimeOffsetFit& fit, double compensated)
{
  // Without an observable fit its lead is not quoted, and the stamps' value stands alone.
  if (fit.observable)
    return "The child's sweeps start " + Lag(fit.lead) + " the parent's, measured from the drive (its stamps say " +
           Lag(compensated) + ")";
  return "The child's sweeps are taken to start " + Lag(compensated) +
         " the parent's, as the stamps say: the drive did not turn or change speed enough to measure it";
}
}  // namespace ostrel
