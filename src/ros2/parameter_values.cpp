#include "parameter_values.h"

#include <limits>
#include <optional>
#include <sstream>

#include "ostrel/core/schedule/frame_stack.h"
#include "ostrel/frontend/startup_log.h"

namespace ostrel_ros2
{
namespace
{
template <typename T>
bool Read(const YAML::Node& value, T& out)
{
  if (!value.IsScalar() || value.Tag() == "!")  // a quoted scalar is text, whatever it holds
    return false;
  try
  {
    out = value.as<T>();
    return true;
  }
  catch (const YAML::Exception&)
  {
    return false;
  }
}

// How a value was given, in the words of the ROS 1 node's warning.
std::string DescribeGiven(const YAML::Node& value)
{
  bool flag;
  long long whole;
  double number;
  if (value.IsScalar() && Read(value, flag))
    return value.as<std::string>() + " (bool)";
  if (value.IsScalar() && Read(value, whole))
    return std::to_string(whole) + " (integer)";
  if (value.IsScalar() && Read(value, number))
    return value.as<std::string>() + " (number with decimals)";
  if (value.IsScalar())
    return "'" + value.as<std::string>() + "' (text)";
  YAML::Emitter flow;
  flow << YAML::Flow << value;
  return flow.c_str();
}

// A ROS 2 parameter keeps the type of its value: text for a text parameter is a
// string, not a number or a bool that YAML would read.
bool ReadText(const YAML::Node& value, std::string& out)
{
  bool flag;
  double number;
  if (!value.IsScalar() || (value.Tag() != "!" && (Read(value, flag) || Read(value, number))))
    return false;
  out = value.as<std::string>();
  return true;
}

// A count of frames, given as a number (5) or as text (auto, or '5').
bool ReadFrames(const YAML::Node& value, int& out)
{
  if (!value.IsScalar())
    return false;
  const std::optional<int> frames = ostrel::ParseAccumulateFrames(value.as<std::string>());
  if (frames)
    out = *frames;
  return frames.has_value();
}

bool Assign(const ostrel::Parameter& parameter, const YAML::Node& value)
{
  if (parameter.number)
    return Read(value, *parameter.number);
  if (parameter.whole)
    return Read(value, *parameter.whole);
  if (parameter.flag)
    return Read(value, *parameter.flag);
  if (parameter.frames)
    return ReadFrames(value, *parameter.frames);
  return ReadText(value, *parameter.text);
}

// A whole number YAML reads that 32 bits cannot hold: rclcpp would keep it as an int64.
bool BeyondWhole(const YAML::Node& value)
{
  long long whole;
  return Read(value, whole) && (whole < std::numeric_limits<int>::min() || whole > std::numeric_limits<int>::max());
}

const ParameterSetting* LastSetting(const std::vector<ParameterSetting>& given, const std::string& name)
{
  const ParameterSetting* last = nullptr;
  for (const ParameterSetting& setting : given)
    if (setting.name == name)
      last = &setting;
  return last;
}
}  // namespace

AppliedParameters ApplyParameters(const std::vector<ParameterSetting>& given, ostrel::FrontendSettings& settings)
{
  ostrel::FrontendSettings defaults;
  const std::vector<ostrel::Parameter> parameters = ostrel::ParameterTable(settings);
  const std::vector<ostrel::Parameter> default_values = ostrel::ParameterTable(defaults);
  AppliedParameters applied;
  ostrel::UserLines& lines = applied.lines;
  for (const ParameterSetting& setting : given)
  {
    bool known = false;
    for (const ostrel::Parameter& parameter : parameters)
      known = known || setting.name == parameter.name;
    if (!known)
      lines.push_back({ostrel::UserLine::Level::kWarn,
                       "Parameter " + setting.name + " (" + setting.origin + ") is not one of this node's: ignored"});
  }
  for (std::size_t i = 0; i < parameters.size(); ++i)
  {
    const ostrel::Parameter& parameter = parameters[i];
    const ParameterSetting* setting = LastSetting(given, parameter.name);
    if (setting && parameter.given)
      *parameter.given = true;
    const std::string fallback = parameter.Shown();
    if (setting && parameter.whole && BeyondWhole(setting->value))
    {
      applied.refusal = ostrel::BeyondWholeProblem(parameter, setting->value.as<std::string>());
      return applied;
    }
    if (setting && !Assign(parameter, setting->value))
      lines.push_back({ostrel::UserLine::Level::kWarn,
                       ostrel::WrongKindWarning(parameter, DescribeGiven(setting->value), fallback)});
    const ostrel::UserLines startup = ostrel::StartupLines(parameters, default_values, i);
    lines.insert(lines.end(), startup.begin(), startup.end());
  }
  return applied;
}
}  // namespace ostrel_ros2
