#ifndef OSTREL_SIMULATOR_ARGUMENTS_H
#define OSTREL_SIMULATOR_ARGUMENTS_H

#include <cstdint>
#include <string>

#include "mounting.h"

namespace ostrel_sim
{
// The simulators' command-line values. Each parser gives the value, or returns
// why `text` is not one, as the one line its program ends with.

// A finite number.
std::string ParseNumber(const std::string& option, const std::string& text, double& value);

// A seed of the noise: a whole number from 0 to 4294967295.
std::string ParseSeed(const std::string& option, const std::string& text, std::uint32_t& value);

// The range noise's standard deviation (m), 0 to kMaxNoise.
constexpr double kMaxNoise = 1.0;
std::string ParseNoise(const std::string& option, const std::string& text, double& value);

// Six numbers of a mounting from argv[first] on, in the ranges the calibrator takes a guess in.
std::string ParseMounting(char** argv, int first, Mounting& mounting);

// Why no file can be written into `folder` (missing, not a folder), or empty.
std::string CheckOutputFolder(const std::string& folder);
}  // namespace ostrel_sim

#endif  // OSTREL_SIMULATOR_ARGUMENTS_H
