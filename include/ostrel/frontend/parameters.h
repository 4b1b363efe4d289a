#ifndef OSTREL_FRONTEND_PARAMETERS_H
#define OSTREL_FRONTEND_PARAMETERS_H

#include <limits>
#include <string>
#include <vector>

#include "ostrel/core/config.h"
#include "ostrel/frontend/cloud_pairing.h"

namespace ostrel
{
// What a front end is set up with: the calibration's configuration and what lies around it.
struct FrontendSettings
{
  Config config;
  std::string points_parent_src = "points_raw";
  std::string points_child_src = "points_raw";
  std::string result_file;
  bool publish_tf = false;
  bool shutdown_when_done = false;
  int max_waiting_mb = kDefaultMaxWaitingMb;  // of clouds waiting for a partner

  std::size_t max_waiting_bytes() const { return std::size_t(max_waiting_mb) << 20; }
};

// How the node shows a parameter in its start-up log.
enum class StartupLog
{
  kAlways,       // "name: value"
  kWhenChanged,  // only when it differs from the default, so that the default log stays short
  kInGuessLine,  // x ... yaw share one line
};

// One parameter of the calibration: the node's private parameter and launch
// arg `name`, ostrel_calibrate's option --name-with-dashes where `in_command`.
// Exactly one of the value pointers is set; it points into the settings the
// table was made for. A value of the Config with a range takes its name and
// range from the core's row (`config`), so that both are written once.
struct Parameter
{
  const char* name;
  const char* meaning;
  const char* value_name;  // what --help shows for the value
  bool in_command;
  StartupLog startup;
  bool angle = false;                       // radians: a value beyond a full turn is most likely degrees
  const char* note = nullptr;               // said after the value in the start-up log
  const char* more = nullptr;               // said after the meaning in the README's table
  const ConfigParameter* config = nullptr;  // the core's row of this value's name and range
  bool topic = false;                       // a cloud topic, refused when empty
  bool per_child = false;                   // rig.launch sets it from each child's slot, not from an arg
  WholeRange whole_range{std::numeric_limits<int>::min()};  // of a whole number outside the Config
  double* number = nullptr;
  int* whole = nullptr;
  bool* flag = nullptr;
  std::string* text = nullptr;
  int* frames = nullptr;  // a count of frames, or "auto" (kAutoFrames)
  bool* given = nullptr;  // set to true when the user sets the parameter, whatever the value

  std::string option() const;  // "--voxel-size"
  // The value as the README and the launch file write it: 0.1, 400, false, points_raw.
  std::string Shown() const;
  // Empty, or why a front end refuses the value of a parameter outside the Config
  // (the Config's own are FindConfigProblem's).
  std::string SettingsProblem() const;
};

// Every parameter, in the order the node reads and logs them, bound to `settings`.
std::vector<Parameter> ParameterTable(FrontendSettings& settings);

// Empty when a front end can run with `settings`, otherwise the first value it cannot run
// with, as FindConfigProblem says it ("Invalid parameter NAME: VALUE (must ...)"): the
// values outside the Config in the table's order, then the Config's.
std::string FindSettingsProblem(const FrontendSettings& settings);

// Empty, or the warning for an angle typed in degrees where radians are meant;
// `shown_name` is how the user set it ("Parameter roll", "Option --roll").
std::string RadiansWarning(const std::string& shown_name, double angle);
}  // namespace ostrel

#endif  // OSTREL_FRONTEND_PARAMETERS_H
