#ifndef OSTREL_CORE_CONFIG_H
#define OSTREL_CORE_CONFIG_H

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/core/pose.h"

namespace ostrel
{
// accumulate_frames: this many frames of each sensor make one pair while the
// rig stands still; kAutoFrames lets the child's coverage of its own view
// decide. No text reads as kAutoFrames but "auto".
constexpr int kAutoFrames = -1;
constexpr int kMaxAccumulatedFrames = 50;

// Everything a calibration is run with. The defaults are the node's.
struct Config
{
  double voxel_size = 0.1;           // leaf size (m) the child is thinned to before registration
  double ndt_epsilon = 0.01;         // NDT transformation epsilon
  double ndt_step_size = 0.1;        // NDT line-search step (m)
  double ndt_resolution = 1.0;       // NDT grid cell side (m)
  int ndt_iterations = 400;          // NDT iteration cap per pair
  Pose initial_guess;                // seed of the first registration
  int ndt_threads = 1;               // threads of one registration; 0: all cores
  int search_threads = 0;            // threads of the mounting search, a few seconds once; 0: all cores
  bool auto_guess = false;           // search the mounting on the first pair instead of trusting the guess
  double max_sensor_distance = 5.0;  // farthest the child may plausibly sit from the parent (m)
  // How much later the child's sweeps really start than its stamps say, next to the
  // parent's (ms): added to the stamps' own offset when a moving rig is compensated.
  double time_offset_ms = 0.0;
  // Whether time_offset_ms was given: then it is used as it is. Otherwise, on a
  // drive whose motion varies enough, the offset is measured from the motion
  // itself (time_offset.h) and time_offset_ms only seeds the compensation.
  bool time_offset_given = false;
  // Frames of each sensor stacked into one pair while the rig stands still
  // (frame_stack.h): 1 uses every frame as it comes; kAutoFrames as many as
  // the child's view needs to fill in.
  int accumulate_frames = 1;
  // How far the answer may lie from a given guess (guess_bound.h): decimetres and degrees.
  double guess_tolerance_m = 0.5;
  double guess_tolerance_deg = 5.0;
};

// A parameter value the calibration cannot work with; what() names it and says why.
class ParameterError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

// Empty when `value` is usable for parameter `name`, otherwise why it is not.
// Every value must be finite; `must_be_positive` also demands a value above zero.
std::string CheckParameter(const std::string& name, double value, bool must_be_positive);

// Where a parameter's value must lie, both ends included; `must_be_positive`
// refuses a value not above 0 the way the check above does.
struct ParameterRange
{
  bool must_be_positive;
  double low;
  double high;
  const char* unit;  // " m", with its space; empty for none
};
// CheckParameter, and then the range: "Invalid parameter x: 1e+300 (must be between -1000 and 1000 m)".
std::string CheckParameter(const std::string& name, double value, const ParameterRange& range);

// Where a whole number must lie, both ends included, and how its refusal says it:
// "(must be at least 1)"; with `zero_means`, "(must be 0 for all cores, or more)";
// with `or_auto`, kAutoFrames is allowed too: "(must be auto or 1 to 50)".
struct WholeRange
{
  int low;
  int high = std::numeric_limits<int>::max();
  const char* zero_means = nullptr;  // "all cores"
  bool or_auto = false;
};
// Empty when `value` lies in `range`, otherwise "Invalid parameter NAME: VALUE (must be ...)".
std::string CheckParameter(const std::string& name, int value, const WholeRange& range);

// Whether CheckParameter lets `value` through (its refusal's words are in describe_config.h).
bool Accepts(double value, bool must_be_positive);
bool Accepts(double value, const ParameterRange& range);
bool Accepts(int value, const WholeRange& range);

// One value of a Config that has a range: the parameter's name, the one place
// it is typed, where the value lives, and where it must lie. Exactly one of
// `number`, `guess` and `whole` is set.
struct ConfigParameter
{
  const char* name;
  double Config::*number = nullptr;
  double Pose::*guess = nullptr;  // a value of initial_guess
  int Config::*whole = nullptr;
  ParameterRange range{};  // of a number or a guess
  WholeRange whole_range{0};

  double* Number(Config& config) const;             // null for a whole number
  int* Whole(Config& config) const;                 // null for a number
  std::string Problem(const Config& config) const;  // empty, or why the value is refused
};

// Every value of a Config with a range, in the order FindConfigProblem checks
// them: the numbers first, then the whole numbers.
const std::vector<ConfigParameter>& ConfigParameters();

// The row of ConfigParameters() whose value is `field`; throws std::logic_error when
// none is, a Config field added without its range.
const ConfigParameter& ConfigParameterOf(double Config::*field);
const ConfigParameter& ConfigParameterOf(double Pose::*guess);
const ConfigParameter& ConfigParameterOf(int Config::*field);

// Empty when the configuration can be calibrated with, otherwise the first
// value of ConfigParameters() that cannot, as "Invalid parameter NAME: VALUE (must be ...)". Every
// value is bounded to where the calibration's float arithmetic stays finite
// (see ostrel/core/bounds.h).
std::string FindConfigProblem(const Config& config);
}  // namespace ostrel

#endif  // OSTREL_CORE_CONFIG_H
