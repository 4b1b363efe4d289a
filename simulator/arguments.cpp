/*
 * Turns the simulators' command-line words into checked values. Each function returns an empty
 * string on success, or the line that explains the refusal, so a caller tests the result before it
 * uses the value. The noise and mounting parsers build on the plain number parser and then add
 * their own range checks.
 */
#include "arguments.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "ostrel/core/config.h"

namespace ostrel_sim
{
std::string ParseNumber(const std::string& option, const std::string& text, double& value)
{
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // Empty text needs its own test, because strtod then stops at the terminator just as after a
  // full number. The isfinite test turns away "nan", "inf" and overflows such as "1e999".
  if (text.empty() || *end != '\0' || !std::isfinite(value))
    return option + " needs a finite number, not '" + text + "'";
  return "";
}

std::string ParseSeed(const std::string& option, const std::string& text, std::uint32_t& value)
{
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
  // refuse a good seed.
  errno = 0;
  const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
  // strtoull takes "-5" for a huge number.
  if (text.empty() || text[0] == '-' || text[0] == '+' || *end != '\0' || errno == ERANGE || number > UINT32_MAX)
    return option + " needs a whole number from 0 to " + std::to_string(UINT32_MAX) + ", not '" + text + "'";
  value = static_cast<std::uint32_t>(number);
  return "";
}

std::string ParseNoise(const std::string& option, const std::string& text, double& value)
{
  const std::string problem = ParseNumber(option, text, value);
  if (!problem.empty() || (value >= 0.0 && value <= kMaxNoise))
    return problem;
  return option + " needs a standard deviation from 0 to " + std::to_string(static_cast<int>(kMaxNoise)) + " m, not '" +
         text + "'";
}

std::string ParseMounting(char** argv, int first, Mounting& mounting)
{
  const char* names[] = {"x", "y", "z", "roll", "pitch", "yaw"};
  double* values[] = {&mounting.x, &mounting.y, &mounting.z, &mounting.roll, &mounting.pitch, &mounting.yaw};
  for (int i = 0; i < 6; ++i)
  {
    // Writes straight into `mounting`, so a failure at "pitch" leaves the four values before it
    // already replaced.
    const std::string problem = ParseNumber(names[i], argv[first + i], *values[i]);
    if (!problem.empty())
      return problem;
  }
  // A child the calibrator could not be given as a guess, or points beyond float range.
  ostrel::Config config;
  config.initial_guess = mounting;
  return ostrel::FindConfigProblem(config);
}

std::string CheckOutputFolder(const std::string& folder)
{
  struct stat entry;
  if (stat(folder.c_str(), &entry) != 0)
    return folder + ": " + std::strerror(errno) + " (give a folder that is there)";
  if (!S_ISDIR(entry.st_mode))
    return folder + ": not a folder (the clouds are written into it)";
  return "";
}
}  // namespace ostrel_sim
