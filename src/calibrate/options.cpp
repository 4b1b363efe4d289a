#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <vector>

#include <sys/stat.h>

#include "errors.h"

namespace ostrel_calibrate
{
namespace
{
// One option: where its value goes. Exactly one target is set.
struct OptionEntry
{
  std::string name;
  double* number = nullptr;
  int* integer = nullptr;
  std::string* text = nullptr;
  bool* flag = nullptr;
};

// The node's parameters that the command takes, then the command's own options.
std::vector<OptionEntry> OptionTable(Options& o)
{
  std::vector<OptionEntry> table;
  for (const ostrel::Parameter& parameter : ostrel::ParameterTable(o.settings))
    if (parameter.in_command)
      table.push_back({parameter.option(), parameter.number, parameter.whole, parameter.text, parameter.flag});
  auto text = [&](const char* name, std::string* target) { table.push_back({name, nullptr, nullptr, target}); };
  auto flag = [&](const char* name, bool* target) { table.push_back({name, nullptr, nullptr, nullptr, target}); };
  table.push_back({"--threads", nullptr, &o.settings.config.ndt_threads});  // the short name it had first
  text("--bag", &o.bag);
  text("--parent-topic", &o.parent_topic);
  text("--child-topic", &o.child_topic);
  text("--parent-frame", &o.parent_frame);
  text("--child-frame", &o.child_frame);
  flag("--all", &o.all);
  flag("--help", &o.help);
  return table;
}

[[noreturn]] void Refuse(const std::string& why)
{
  throw UsageError(why + " (see --help)");
}

double ParseNumber(const std::string& option, const std::string& value)
{
  char* end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  if (value.empty() || *end != '\0')
    Refuse(option + " needs a number, not '" + value + "'");
  return number;
}

int ParseInteger(const std::string& option, const std::string& value)
{
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno == ERANGE || number < INT_MIN || number > INT_MAX)
    Refuse(option + " needs a whole number, not '" + value + "'");
  return static_cast<int>(number);
}

void Store(const OptionEntry& entry, const std::string& value)
{
  if (entry.number)
    *entry.number = ParseNumber(entry.name, value);
  else if (entry.integer)
    *entry.integer = ParseInteger(entry.name, value);
  else
    *entry.text = value;
}

const OptionEntry* FindOption(const std::vector<OptionEntry>& table, const std::string& name)
{
  for (const OptionEntry& entry : table)
    if (name == entry.name)
      return &entry;
  return nullptr;
}

// One file under two names is one file too.
bool SameFile(const std::string& a, const std::string& b)
{
  struct stat first, second;
  if (stat(a.c_str(), &first) != 0 || stat(b.c_str(), &second) != 0)
    return a == b;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void CheckInputs(const Options& options, const std::vector<std::string>& files)
{
  // One sensor on both inputs would run a whole calibration only to fail it.
  const std::string itself = ": a sensor cannot be calibrated against itself";
  if (options.from_bag())
  {
    if (!files.empty())
      Refuse("--bag takes no PCD files, but got '" + files[0] + "'");
    if (options.parent_topic.empty() || options.child_topic.empty())
      Refuse("--bag needs --parent-topic and --child-topic");
    if (options.parent_topic == options.child_topic)
      Refuse("--parent-topic and --child-topic are both " + options.parent_topic + itself);
    return;
  }
  if (files.size() != 2)
    Refuse("expected PARENT.pcd CHILD.pcd, or --bag FILE");
  if (SameFile(files[0], files[1]))
    Refuse("PARENT.pcd and CHILD.pcd are both " + files[0] + itself);
  if (!options.parent_topic.empty() || !options.child_topic.empty() || options.all)
    Refuse("--parent-topic, --child-topic and --all go with --bag");
}
}  // namespace

Options ParseOptions(int argc, const char* const* argv)
{
  Options options;
  const std::vector<OptionEntry> table = OptionTable(options);
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i)
  {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0 || arg == "--")
    {
      files.push_back(arg);
      continue;
    }
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const OptionEntry* entry = FindOption(table, name);
    if (entry == nullptr)
      Refuse("unknown option " + name);
    if (entry->flag)
    {
      if (equals != std::string::npos)
        Refuse(name + " takes no value");
      *entry->flag = true;
      continue;
    }
    if (equals == std::string::npos && i + 1 >= argc)
      Refuse(name + " needs a value");
    Store(*entry, equals != std::string::npos ? arg.substr(equals + 1) : std::string(argv[++i]));
  }
  if (options.help)
    return options;
  CheckInputs(options, files);
  if (!options.from_bag())
  {
    options.parent_pcd = files[0];
    options.child_pcd = files[1];
  }
  const std::string problem = ostrel::FindConfigProblem(options.config());
  if (!problem.empty())
    throw UsageError(problem);
  for (const ostrel::Parameter& parameter : ostrel::ParameterTable(options.settings))
    if (parameter.angle)
    {
      const std::string warning = ostrel::RadiansWarning("Option " + parameter.option(), *parameter.number);
      if (!warning.empty())
        options.warnings.push_back(warning);
    }
  return options;
}

std::string UsageText()
{
  std::string text = R"(usage: ostrel_calibrate [options] PARENT.pcd CHILD.pcd
       ostrel_calibrate [options] --bag RECORDING --parent-topic TOPIC --child-topic TOPIC

Calibrates the child LiDAR's mounting against the parent's from recorded data,
without a ROS master. Two PCD files are one pair, registered as often as the
calibration needs (as if the rig stood still); a bag's sensor_msgs/PointCloud2
messages are paired by stamp as the node pairs them, and every pair is used.
The report goes to standard output, progress and the result to standard error.

calibration (the node's parameters of the same names):
)";
  Options defaults;
  std::string previous_meaning;
  for (const ostrel::Parameter& parameter : ostrel::ParameterTable(defaults.settings))
  {
    if (!parameter.in_command)
      continue;
    std::string option = "  " + parameter.option() + (parameter.flag ? "" : std::string(" ") + parameter.value_name);
    option.resize(std::max<std::size_t>(option.size() + 1, 32), ' ');
    // x, y, z (and the angles) share one meaning: said once.
    std::string meaning = parameter.meaning == previous_meaning ? "" : parameter.meaning;
    previous_meaning = parameter.meaning;
    if (!parameter.flag && !parameter.Shown().empty())
      meaning += std::string(meaning.empty() ? "" : " ") + "(default " + parameter.Shown() + ")";
    text += option + meaning + "\n";
  }
  text += R"(  --threads N                   the same as --ndt-threads
input and output:
  --bag RECORDING               a ROS 1 bag, a rosbag2 folder (or its metadata.yaml), an .mcap or a .db3;
                                --parent-topic and --child-topic name its two cloud topics
  --parent-frame NAME           frame names for PCD files (default lidar_parent,
  --child-frame NAME              lidar_child); a bag's messages name their own
  --all                         go on through the bag once the mean is formed
  --help                        this text

exit status: 0 done, 1 usage or input error, 2 the calibration's verdict failed
)";
  return text;
}
}  // namespace ostrel_calibrate
