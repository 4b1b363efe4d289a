#include "ostrel/frontend/parameters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "ostrel/core/schedule/frame_stack.h"

namespace ostrel
{
namespace
{
constexpr char kPosition[] = "initial guess: position of the child in the parent frame (m)";
constexpr char kRotation[] =
    "initial guess: rotation of the child (rad), applied as yaw about Z, then pitch about Y, then roll about X";
}  // namespace

std::vector<Parameter> ParameterTable(FrontendSettings& s)
{
  Config& c = s.config;
  Pose& guess = c.initial_guess;
  const StartupLog always = StartupLog::kAlways;
  const StartupLog changed = StartupLog::kWhenChanged;
  const StartupLog in_guess = StartupLog::kInGuessLine;
  std::vector<Parameter> table;
  auto number = [&](const char* name, const char* meaning, const char* value_name, bool in_command,
                    StartupLog startup, double* value, bool angle = false) {
    Parameter parameter{name, meaning, value_name, in_command, startup};
    parameter.number = value;
    parameter.angle = angle;
    table.push_back(parameter);
  };
  auto whole = [&](const char* name, const char* meaning, StartupLog startup, int* value) {
    Parameter parameter{name, meaning, "N", true, startup};
    parameter.whole = value;
    table.push_back(parameter);
  };
  auto text = [&](const char* name, const char* meaning, const char* value_name, bool in_command,
                  std::string* value) {
    Parameter parameter{name, meaning, value_name, in_command, in_command ? changed : always};
    parameter.text = value;
    table.push_back(parameter);
  };
  auto flag = [&](const char* name, const char* meaning, bool in_command, bool* value, const char* note = nullptr) {
    Parameter parameter{name, meaning, "", in_command, changed};
    parameter.flag = value;
    parameter.note = note;
    table.push_back(parameter);
  };
  auto frames = [&](const char* name, const char* meaning, int* value) {
    Parameter parameter{name, meaning, "N|auto", true, changed};
    parameter.frames = value;
    table.push_back(parameter);
  };
  text("points_parent_src", "cloud topic of the parent LiDAR (the reference)", "TOPIC", false, &s.points_parent_src);
  text("points_child_src", "cloud topic of the child LiDAR (the one being calibrated)", "TOPIC", false,
       &s.points_child_src);
  number("voxel_size", "leaf size (m) to which the child cloud is thinned before registration", "M", true, always,
         &c.voxel_size);
  number("ndt_epsilon", "NDT transformation epsilon: registration stops when the squared translation step falls "
         "below it", "E", true, always, &c.ndt_epsilon);
  number("ndt_step_size", "NDT line-search step size (m)", "M", true, always, &c.ndt_step_size);
  number("ndt_resolution", "NDT grid resolution (m); larger is more robust to a poor guess, smaller more precise",
         "M", true, always, &c.ndt_resolution);
  whole("ndt_iterations", "NDT maximum iterations per pair", always, &c.ndt_iterations);
  number("x", kPosition, "M", true, in_guess, &guess.x);
  number("y", kPosition, "M", true, in_guess, &guess.y);
  number("z", kPosition, "M", true, in_guess, &guess.z);
  number("roll", kRotation, "R", true, in_guess, &guess.roll, true);
  number("pitch", kRotation, "R", true, in_guess, &guess.pitch, true);
  number("yaw", kRotation, "R", true, in_guess, &guess.yaw, true);
  text("result_file", "where to save the result as YAML once the mean is formed", "FILE", true, &s.result_file);
  flag("publish_tf", "broadcast the current estimate on /tf_static", false, &s.publish_tf);
  whole("ndt_threads", "threads of one registration; 0: all cores", changed, &c.ndt_threads);
  flag("auto_guess", "search the child's mounting on the first pair instead of trusting the guess", true,
       &c.auto_guess, " (the first pair is searched for the mounting; the guess is a fallback)");
  number("max_sensor_distance", "farthest the child may plausibly sit from the parent (m)", "M", true, changed,
         &c.max_sensor_distance);
  number("time_offset_ms", "how much later (ms) the child's clouds are stamped than the parent's, beyond what their "
         "stamps say; used when the rig drives (not given: measured from a drive that turns or changes "
         "speed)", "MS", true, changed, &c.time_offset_ms);
  table.back().given = &c.time_offset_given;
  whole("max_waiting_mb", "most memory (MB) the clouds waiting for a partner may take; past it they are dropped "
        "and pairing starts over", changed, &s.max_waiting_mb);
  number("guess_tolerance_m", "how far (m) the answer may lie from the initial guess: a registration ending farther "
         "is not used, and what the scene leaves free stays at the guess; not with auto_guess or without a guess",
         "M", true, changed, &c.guess_tolerance_m);
  number("guess_tolerance_deg", "how far (deg) the answer may turn from the initial guess, alike", "DEG", true, changed,
         &c.guess_tolerance_deg);
  frames("accumulate_frames", "frames of each sensor stacked into one pair while the rig stands still, for "
         "sparse and non-repetitive LiDARs; auto: until the child's view stops filling in", &c.accumulate_frames);
  flag("shutdown_when_done", "end the node once the calibration is complete, with exit status 0 on PASS and 2 on "
       "FAIL", false, &s.shutdown_when_done);
  return table;
}

std::string FindSettingsProblem(const FrontendSettings& settings)
{
  // An empty topic subscribes to nothing, and the node would wait for ever without a word.
  for (const auto& [name, topic] : {std::make_pair("points_parent_src", &settings.points_parent_src),
                                    std::make_pair("points_child_src", &settings.points_child_src)})
    if (topic->empty())
      return std::string("Invalid parameter ") + name + ": '' (must name a cloud topic)";
  if (settings.max_waiting_mb < 1)
    return "Invalid parameter max_waiting_mb: " + std::to_string(settings.max_waiting_mb) + " (must be at least 1)";
  return FindConfigProblem(settings.config);
}

std::string Parameter::option() const
{
  std::string dashed = std::string("--") + name;
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  return dashed;
}

std::string Parameter::Shown() const
{
  std::ostringstream shown;
  if (number)
    shown << *number;
  else if (whole)
    shown << *whole;
  else if (flag)
    shown << (*flag ? "true" : "false");
  else if (frames)
    shown << ShowAccumulateFrames(*frames);
  else
    shown << *text;
  return shown.str();
}

std::string RadiansWarning(const std::string& shown_name, double angle)
{
  if (!(std::fabs(angle) > 2.0 * M_PI))
    return "";
  char text[256];
  std::snprintf(text, sizeof text, "%s is %g, more than a full turn: angles are in radians (%g deg is %.4f rad)",
                shown_name.c_str(), angle, angle, angle * M_PI / 180.0);
  return text;
}
}  // namespace ostrel
