/*
 * Describes the node's parameters in one table whose rows point straight into a settings object
 * the caller owns. Storing a value through a row therefore changes those settings, while the docs,
 * the start-up log and the checks walk the same rows for names, defaults and ranges. A row's kind
 * is told by which of its value pointers is set, with text as the last resort, so a new kind needs
 * a branch wherever rows are read or shown. Validation runs in two stages: the checks a row makes
 * itself, then those of the Config as a whole.
 */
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
// The x, y and z rows share this text, and the README puts neighbours with the same meaning and
// default into one row, so wording them apart would split that row.
constexpr char kPosition[] = "initial guess: position of the child in the parent frame (m)";
constexpr char kRotation[] =
    "initial guess: rotation of the child (rad), applied as yaw about Z, then pitch about Y, then roll about X";
}  // namespace

// Rows are read, logged and documented in the order they are added here. They hold pointers into
// `s`, which has to stay alive and in place while the table is used. A statement on table.back()
// amends the row added just before it and has to follow that row directly.
std::vector<Parameter> ParameterTable(FrontendSettings& s)
{
  Config& c = s.config;
  const StartupLog always = StartupLog::kAlways;
  const StartupLog changed = StartupLog::kWhenChanged;
  const StartupLog in_guess = StartupLog::kInGuessLine;
  std::vector<Parameter> table;
  // For a value that lives in Config: the row keeps the address of its ConfigParameter, which has
  // to outlive the table, and takes the value pointer from it. A set `config` also tells
  // SettingsProblem to leave the range to FindConfigProblem.
  auto checked = [&](const ConfigParameter& row, const char* meaning, const char* value_name, StartupLog startup) {
    Parameter parameter{row.name, meaning, value_name, true, startup};
    parameter.config = &row;
    parameter.number = row.Number(c);
    parameter.whole = row.Whole(c);
    // Units carry their leading space because they are appended directly to a figure, so the
    // comparison needs it too. The pointer test comes first, which lets the start-up log
    // dereference `number` on any row marked as an angle.
    parameter.angle = parameter.number && std::string(row.range.unit) == " rad";
    table.push_back(parameter);
  };
  auto number = [&](double Config::*field, const char* meaning, const char* value_name, StartupLog startup) {
    checked(ConfigParameterOf(field), meaning, value_name, startup);
  };
  auto guess = [&](double Pose::*field, const char* meaning, const char* value_name) {
    checked(ConfigParameterOf(field), meaning, value_name, in_guess);
    table.back().per_child = true;
  };
  auto whole = [&](int Config::*field, const char* meaning, StartupLog startup) {
    checked(ConfigParameterOf(field), meaning, "N", startup);
  };
  // The value is an int in Config but may also be given as `auto`, so its pointer moves from
  // `whole` to `frames`. Left in `whole`, it would be read and shown as a plain integer.
  auto frames = [&](int Config::*field, const char* meaning) {
    checked(ConfigParameterOf(field), meaning, "N|auto", changed);
    table.back().frames = table.back().whole;
    table.back().whole = nullptr;
  };
  // `in_command` also picks the logging: a command option is logged when it differs from its
  // default, any other text always.
  auto text = [&](const char* name, const char* meaning, const char* value_name, bool in_command, std::string* value) {
    Parameter parameter{name, meaning, value_name, in_command, in_command ? changed : always};
    parameter.text = value;
    table.push_back(parameter);
  };
  auto topic = [&](const char* name, const char* meaning, std::string* value) {
    text(name, meaning, "TOPIC", false, value);
    table.back().topic = true;
  };
  auto flag = [&](const char* name, const char* meaning, bool in_command, bool* value, const char* note = nullptr) {
    Parameter parameter{name, meaning, "", in_command, changed};
    parameter.flag = value;
    parameter.note = note;
    table.push_back(parameter);
  };
  // For a whole number kept outside Config: with no `config` on the row, its range travels in the
  // row and SettingsProblem checks it.
  auto own_whole = [&](const char* name, const char* meaning, StartupLog startup, int* value, WholeRange range) {
    Parameter parameter{name, meaning, "N", true, startup};
    parameter.whole = value;
    parameter.whole_range = range;
    table.push_back(parameter);
  };
  topic("points_parent_src", "cloud topic of the parent LiDAR (the reference)", &s.points_parent_src);
  topic("points_child_src", "cloud topic of the child LiDAR (the one being calibrated)", &s.points_child_src);
  table.back().per_child = true;
  number(&Config::voxel_size, "leaf size (m) to which the child cloud is thinned before registration", "M", always);
  number(&Config::ndt_epsilon,
         "NDT transformation epsilon: registration stops when the squared translation step "
         "falls below it",
         "E", always);
  number(&Config::ndt_step_size, "NDT line-search step size (m)", "M", always);
  number(&Config::ndt_resolution,
         "NDT grid resolution (m); larger is more robust to a poor guess, smaller more "
         "precise",
         "M", always);
  whole(&Config::ndt_iterations, "NDT maximum iterations per pair", always);
  // These six rows have to stay adjacent and in this order. StartupLines copies their values by
  // position into a line labelled x, y, z, roll, pitch, yaw, and writes that line where a run of
  // such rows ends, so a row put between them would make it appear twice.
  guess(&Pose::x, kPosition, "M");
  guess(&Pose::y, kPosition, "M");
  guess(&Pose::z, kPosition, "M");
  guess(&Pose::roll, kRotation, "R");
  guess(&Pose::pitch, kRotation, "R");
  guess(&Pose::yaw, kRotation, "R");
  text("result_file", "where to save the result as YAML once the mean is formed", "FILE", true, &s.result_file);
  table.back().per_child = true;
  flag("publish_tf", "broadcast the current estimate on /tf_static", false, &s.publish_tf);
  whole(&Config::ndt_threads, "threads of one registration; 0: all cores", changed);
  table.back().more = ". The answer is the same on any number, to 1e-6";
  flag("auto_guess", "search the child's mounting on the first pair instead of trusting the guess", true, &c.auto_guess,
       " (the first pair is searched for the mounting; the guess is a fallback)");
  table.back().more = "; `x` ... `yaw` are then only the fallback (see [docs/search.md](docs/search.md))";
  number(&Config::max_sensor_distance, "farthest the child may plausibly sit from the parent (m)", "M", changed);
  table.back().more = "; a result beyond it fails the verdict";
  number(&Config::time_offset_ms,
         "how much later (ms) the child's clouds are stamped than the parent's, beyond "
         "what their stamps say; used when the rig drives (not given: measured from a drive that turns or changes "
         "speed)",
         "MS", changed);
  // Lets the settings tell a value that was set from one left at its default, even when the two
  // are equal: the reader raises this flag whenever the parameter exists.
  table.back().given = &c.time_offset_given;
  table.back().more = "; see [docs/driving.md](docs/driving.md)";
  own_whole("max_waiting_mb",
            "most memory (MB) the clouds waiting for a partner may take; past it they are "
            "dropped and pairing starts over",
            changed, &s.max_waiting_mb, WholeRange{1});
  table.back().more = ", with one WARN (a silent topic kept a hundred clouds of the other)";
  number(&Config::guess_tolerance_m,
         "how far (m) the answer may lie from the initial guess: a registration ending "
         "farther is not used, and what the scene leaves free stays at the guess; not with auto_guess or without a "
         "guess",
         "M", changed);
  table.back().more =
      " (a registration ending farther counts as not converged and seeds nothing, a refinement "
      "that does leaves the mean; see [docs/solid-state.md](docs/solid-state.md#a-bounded-move))";
  number(&Config::guess_tolerance_deg, "how far (deg) the answer may turn from the initial guess, alike", "DEG",
         changed);
  frames(&Config::accumulate_frames,
         "frames of each sensor stacked into one pair while the rig stands still, for "
         "sparse and non-repetitive LiDARs; auto: until the child's view stops filling in");
  table.back().more = " (see [docs/solid-state.md](docs/solid-state.md))";
  flag("shutdown_when_done",
       "end the node once the calibration is complete, with exit status 0 on PASS and 2 on "
       "FAIL",
       false, &s.shutdown_when_done);
  table.back().more = " (a launch with it ends by itself)";
  return table;
}

// Returns the first problem found, or an empty string when there is none. Row problems come in
// table order and ahead of those FindConfigProblem reports.
std::string FindSettingsProblem(const FrontendSettings& settings)
{
  FrontendSettings probed = settings;  // the table binds to settings it may change
  for (const Parameter& parameter : ParameterTable(probed))
  {
    const std::string problem = parameter.SettingsProblem();
    if (!problem.empty())
      return problem;
  }
  return FindConfigProblem(settings.config);
}

std::string Parameter::SettingsProblem() const
{
  // An empty topic subscribes to nothing, and the node would wait for ever without a word.
  if (topic && text->empty())
    return std::string("Invalid parameter ") + name + ": '' (must name a cloud topic)";
  // Rows backed by Config are skipped here because FindConfigProblem covers them.
  if (whole && !config)
    return CheckParameter(name, *whole, whole_range);
  return "";
}

// Turns max_waiting_mb into --max-waiting-mb.
std::string Parameter::option() const
{
  std::string dashed = std::string("--") + name;
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  return dashed;
}

// Numbers go through a stream at its default six significant digits, so 1.0 shows as 1 and
// 0.000001 as 1e-06. The start-up log compares these strings to decide whether a value was
// changed. The last branch dereferences `text`, so a row without any other value pointer has to
// have that one.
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

// Spots angles that look like degrees: 90 is above 2 pi (about 6.28) and yields a warning that 90
// deg is 1.5708 rad, while 1.57 yields an empty string.
std::string RadiansWarning(const std::string& shown_name, double angle)
{
  // Negating the comparison, rather than writing <=, sends NaN down the silent path as well.
  if (!(std::fabs(angle) > 2.0 * M_PI))
    return "";
  char text[256];
  std::snprintf(text, sizeof text, "%s is %g, more than a full turn: angles are in radians (%g deg is %.4f rad)",
                shown_name.c_str(), angle, angle, angle * M_PI / 180.0);
  return text;
}
}  // namespace ostrel
