#include "ostrel/core/config.h"

#include <cmath>
#include <sstream>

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

std::string FindConfigProblem(const Config& config)
{
  const struct
  {
    const char* name;
    double value;
    bool must_be_positive;
  } checks[] = {
      {"voxel_size", config.voxel_size, true},
      {"ndt_epsilon", config.ndt_epsilon, false},
      {"ndt_step_size", config.ndt_step_size, true},
      {"ndt_resolution", config.ndt_resolution, true},
      {"x", config.initial_guess.x, false},
      {"y", config.initial_guess.y, false},
      {"z", config.initial_guess.z, false},
      {"roll", config.initial_guess.roll, false},
      {"pitch", config.initial_guess.pitch, false},
      {"yaw", config.initial_guess.yaw, false},
      {"max_sensor_distance", config.max_sensor_distance, true},
      {"time_offset_ms", config.time_offset_ms, false},
  };
  for (const auto& check : checks)
  {
    const std::string problem = CheckParameter(check.name, check.value, check.must_be_positive);
    if (!problem.empty())
      return problem;
  }
  // PCL would run no iteration and report the seed as a result.
  if (config.ndt_iterations < 1)
    return "Invalid parameter ndt_iterations: " + std::to_string(config.ndt_iterations) + " (must be at least 1)";
  if (config.search_threads < 0)
    return "Invalid parameter search_threads: " + std::to_string(config.search_threads) + " (must be 0 for all cores, or more)";
  if (config.ndt_threads < 0)
    return "Invalid parameter ndt_threads: " + std::to_string(config.ndt_threads) + " (must be 0 for all cores, or more)";
  return "";
}
}  // namespace ostrel
