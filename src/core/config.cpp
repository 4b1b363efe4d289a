#include "ostrel/core/config.h"

#include <cmath>
#include <sstream>

#include "ostrel/core/bounds.h"
#include "ostrel/core/schedule/frame_stack.h"

namespace ostrel
{
std::string CheckParameter(const std::string& name, double value, bool must_be_positive)
{
  if (std::isfinite(value) && (!must_be_positive || value > 0.0))
    return "";
  std::ostringstream reason;
  reason << "Invalid parameter " << name << ": " << value << " (must be a finite number"
         << (must_be_positive ? " above 0)" : ")");
  return reason.str();
}

std::string CheckParameter(const std::string& name, double value, const ParameterRange& range)
{
  const std::string problem = CheckParameter(name, value, range.must_be_positive);
  if (!problem.empty() || (value >= range.low && value <= range.high))
    return problem;
  std::ostringstream reason;
  reason << "Invalid parameter " << name << ": " << value << " (must be between " << range.low << " and "
         << range.high << range.unit << ")";
  return reason.str();
}

std::string FindConfigProblem(const Config& config)
{
  const ParameterRange cell{true, kMinCellSize, kMaxCellSize, " m"};
  const ParameterRange position{false, -kMaxGuessDistance, kMaxGuessDistance, " m"};
  const ParameterRange angle{false, -kMaxGuessAngle, kMaxGuessAngle, " rad"};
  const struct
  {
    const char* name;
    double value;
    ParameterRange range;
  } checks[] = {
      {"voxel_size", config.voxel_size, cell},
      {"ndt_epsilon", config.ndt_epsilon, {false, kMinEpsilon, kMaxEpsilon, " m^2"}},
      {"ndt_step_size", config.ndt_step_size, {true, kMinStepSize, kMaxStepSize, " m"}},
      {"ndt_resolution", config.ndt_resolution, cell},
      {"x", config.initial_guess.x, position},
      {"y", config.initial_guess.y, position},
      {"z", config.initial_guess.z, position},
      {"roll", config.initial_guess.roll, angle},
      {"pitch", config.initial_guess.pitch, angle},
      {"yaw", config.initial_guess.yaw, angle},
      {"max_sensor_distance", config.max_sensor_distance, {true, 0.0, kMaxGuessDistance, " m"}},
      {"time_offset_ms", config.time_offset_ms, {false, -kMaxTimeOffsetMs, kMaxTimeOffsetMs, " ms"}},
      {"guess_tolerance_m", config.guess_tolerance_m, {true, 0.0, kMaxGuessDistance, " m"}},
      {"guess_tolerance_deg", config.guess_tolerance_deg, {true, 0.0, 180.0, " deg"}},
  };
  for (const auto& check : checks)
  {
    const std::string problem = CheckParameter(check.name, check.value, check.range);
    if (!problem.empty())
      return problem;
  }
  // PCL would run no iteration and report the seed as a result.
  if (config.ndt_iterations < 1)
    return "Invalid parameter ndt_iterations: " + std::to_string(config.ndt_iterations) + " (must be at least 1)";
  if (config.search_threads < 0)
    return "Invalid parameter search_threads: " + std::to_string(config.search_threads) + " (must be 0 for all cores, or more)";
  if (config.accumulate_frames != kAutoFrames &&
      (config.accumulate_frames < 1 || config.accumulate_frames > kMaxAccumulatedFrames))
    return "Invalid parameter accumulate_frames: " + std::to_string(config.accumulate_frames) +
           " (must be auto or 1 to " + std::to_string(kMaxAccumulatedFrames) + ")";
  if (config.ndt_threads < 0)
    return "Invalid parameter ndt_threads: " + std::to_string(config.ndt_threads) + " (must be 0 for all cores, or more)";
  return "";
}
}  // namespace ostrel
