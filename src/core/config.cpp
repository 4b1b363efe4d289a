/*
 * Holds one table that ties every listed setting to its name, its field in Config and the range it
 * may take. Checking a whole Config, looking up the row of a field and reading or writing a field
 * through a row all go through that table, so a new setting needs a row there to be checked.
 * Checks report by text: an empty string means the value is accepted, otherwise it is the message
 * to show.
 */
#include "ostrel/core/config.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "ostrel/core/bounds.h"
#include "ostrel/core/describe_config.h"

namespace ostrel
{
// NaN and both infinities are refused whatever the flag says.
bool Accepts(double value, bool must_be_positive)
{
  return std::isfinite(value) && (!must_be_positive || value > 0.0);
}

// Both ends are allowed, but must_be_positive still rules out a low end of zero: for a range of 0
// to 180 with that flag, 180 passes and 0 does not.
bool Accepts(double value, const ParameterRange& range)
{
  return Accepts(value, range.must_be_positive) && value >= range.low && value <= range.high;
}

// kAutoFrames may lie outside low to high; it passes only where the row sets or_auto.
bool Accepts(int value, const WholeRange& range)
{
  return (value >= range.low && value <= range.high) || (range.or_auto && value == kAutoFrames);
}

std::string CheckParameter(const std::string& name, double value, bool must_be_positive)
{
  return Accepts(value, must_be_positive) ? "" : DescribeRefusal(name, value, must_be_positive);
}

std::string CheckParameter(const std::string& name, double value, const ParameterRange& range)
{
  return Accepts(value, range) ? "" : DescribeRefusal(name, value, range);
}

std::string CheckParameter(const std::string& name, int value, const WholeRange& range)
{
  return Accepts(value, range) ? "" : DescribeRefusal(name, value, range);
}

// Points into the given config, so it is valid only as long as that object. A row for a whole
// number gives null here, and callers have to test for it.
double* ConfigParameter::Number(Config& config) const
{
  if (number)
    return &(config.*number);
  return guess ? &(config.initial_guess.*guess) : nullptr;
}

int* ConfigParameter::Whole(Config& config) const
{
  return whole ? &(config.*whole) : nullptr;
}

// Relies on the row having one of its three member pointers set: with neither whole nor number,
// guess is followed without a test.
std::string ConfigParameter::Problem(const Config& config) const
{
  if (whole)
    return CheckParameter(name, config.*whole, whole_range);
  return CheckParameter(name, number ? config.*number : config.initial_guess.*guess, range);
}

namespace
{
// Sets only the member pointer of its own kind, as do the two helpers below; the accessors tell
// the kinds apart by which pointer is set.
ConfigParameter Number(const char* name, double Config::*field, const ParameterRange& range)
{
  ConfigParameter parameter{name};
  parameter.number = field;
  parameter.range = range;
  return parameter;
}

ConfigParameter Guess(const char* name, double Pose::*field, const ParameterRange& range)
{
  ConfigParameter parameter{name};
  parameter.guess = field;
  parameter.range = range;
  return parameter;
}

ConfigParameter Whole(const char* name, int Config::*field, const WholeRange& range)
{
  ConfigParameter parameter{name};
  parameter.whole = field;
  parameter.whole_range = range;
  return parameter;
}

// The kind argument picks which of the three pointers to compare, so a single search serves all
// field types.
template <typename Field>
const ConfigParameter& FindConfigParameter(Field ConfigParameter::*kind, Field field)
{
  for (const ConfigParameter& parameter : ConfigParameters())
    if (parameter.*kind == field)
      return parameter;
  // Reached only when the table lacks a row for a field, which is a programming error and not bad
  // input.
  throw std::logic_error("a Config field without a row in ConfigParameters()");
}
}  // namespace

const std::vector<ConfigParameter>& ConfigParameters()
{
  // Units start with a space because the message puts them straight after the number, as in "10
  // m".
  const ParameterRange cell{true, kMinCellSize, kMaxCellSize, " m"};
  const ParameterRange position{false, -kMaxGuessDistance, kMaxGuessDistance, " m"};
  const ParameterRange angle{false, -kMaxGuessAngle, kMaxGuessAngle, " rad"};
  // The upper end is the largest int, so only negative values are refused; the text says what zero
  // stands for.
  const WholeRange all_cores{0, std::numeric_limits<int>::max(), "all cores"};
  // Built on the first call and kept until the program ends, so references to rows stay valid. Row
  // order is also the order in which problems are found.
  static const std::vector<ConfigParameter> parameters = {
      Number("voxel_size", &Config::voxel_size, cell),
      Number("ndt_epsilon", &Config::ndt_epsilon, {false, kMinEpsilon, kMaxEpsilon, " m^2"}),
      Number("ndt_step_size", &Config::ndt_step_size, {true, kMinStepSize, kMaxStepSize, " m"}),
      Number("ndt_resolution", &Config::ndt_resolution, cell),
      Guess("x", &Pose::x, position),
      Guess("y", &Pose::y, position),
      Guess("z", &Pose::z, position),
      Guess("roll", &Pose::roll, angle),
      Guess("pitch", &Pose::pitch, angle),
      Guess("yaw", &Pose::yaw, angle),
      Number("max_sensor_distance", &Config::max_sensor_distance, {true, 0.0, kMaxGuessDistance, " m"}),
      Number("time_offset_ms", &Config::time_offset_ms, {false, -kMaxTimeOffsetMs, kMaxTimeOffsetMs, " ms"}),
      Number("guess_tolerance_m", &Config::guess_tolerance_m, {true, 0.0, kMaxGuessDistance, " m"}),
      Number("guess_tolerance_deg", &Config::guess_tolerance_deg, {true, 0.0, 180.0, " deg"}),
      // PCL would run no iteration and report the seed as a result.
      Whole("ndt_iterations", &Config::ndt_iterations, {1}),
      Whole("search_threads", &Config::search_threads, all_cores),
      Whole("accumulate_frames", &Config::accumulate_frames, {1, kMaxAccumulatedFrames, nullptr, true}),
      Whole("ndt_threads", &Config::ndt_threads, all_cores),
  };
  return parameters;
}

const ConfigParameter& ConfigParameterOf(double Config::*field)
{
  return FindConfigParameter(&ConfigParameter::number, field);
}

const ConfigParameter& ConfigParameterOf(double Pose::*guess)
{
  return FindConfigParameter(&ConfigParameter::guess, guess);
}

const ConfigParameter& ConfigParameterOf(int Config::*field)
{
  return FindConfigParameter(&ConfigParameter::whole, field);
}

// Stops at the first bad row, so a config with two bad values reports the second only after the
// first is corrected.
std::string FindConfigProblem(const Config& config)
{
  for (const ConfigParameter& parameter : ConfigParameters())
  {
    const std::string problem = parameter.Problem(config);
    if (!problem.empty())
      return problem;
  }
  return "";
}
}  // namespace ostrel
