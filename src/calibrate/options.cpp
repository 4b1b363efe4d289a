#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "errors.h"

namespace ostrel_calibrate
{
namespace
{
// One option: where its value goes. Exactly one target is set.
struct OptionEntry
{
  const char* name;
  double* number = nullptr;
  int* integer = nullptr;
  std::string* text = nullptr;
  bool* flag = nullptr;
};

std::vector<OptionEntry> OptionTable(Options& o)
{
  ostrel::Config& c = o.config;
  ostrel::Pose& guess = c.initial_guess;
  std::vector<OptionEntry> table;
  auto number = [&](const char* name, double* target) { table.push_back({name, target}); };
  auto integer = [&](const char* name, int* target) { table.push_back({name, nullptr, target}); };
  auto text = [&](const char* name, std::string* target) { table.push_back({name, nullptr, nullptr, target}); };
  auto flag = [&](const char* name, bool* target) { table.push_back({name, nullptr, nullptr, nullptr, target}); };
  number("--x", &guess.x);
  number("--y", &guess.y);
  number("--z", &guess.z);
  number("--roll", &guess.roll);
  number("--pitch", &guess.pitch);
  number("--yaw", &guess.yaw);
  number("--voxel-size", &c.voxel_size);
  number("--ndt-epsilon", &c.ndt_epsilon);
  number("--ndt-step-size", &c.ndt_step_size);
  number("--ndt-resolution", &c.ndt_resolution);
  integer("--ndt-iterations", &c.ndt_iterations);
  integer("--threads", &c.ndt_threads);
  text("--result-file", &o.result_file);
  text("--bag", &o.bag);
  text("--parent-topic", &o.parent_topic);
  text("--child-topic", &o.child_topic);
  text("--parent-frame", &o.parent_frame);
  text("--child-frame", &o.child_frame);
  flag("--auto-guess", &c.auto_guess);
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

void CheckInputs(const Options& options, const std::vector<std::string>& files)
{
  if (options.from_bag())
  {
    if (!files.empty())
      Refuse("--bag takes no PCD files, but got '" + files[0] + "'");
    if (options.parent_topic.empty() || options.child_topic.empty())
      Refuse("--bag needs --parent-topic and --child-topic");
    return;
  }
  if (files.size() != 2)
    Refuse("expected PARENT.pcd CHILD.pcd, or --bag FILE");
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
  const std::string problem = ostrel::FindConfigProblem(options.config);
  if (!problem.empty())
    throw UsageError(problem);
  return options;
}

std::string UsageText()
{
  return R"(usage: ostrel_calibrate [options] PARENT.pcd CHILD.pcd
       ostrel_calibrate [options] --bag FILE --parent-topic TOPIC --child-topic TOPIC

Calibrates the child LiDAR's mounting against the parent's from recorded data,
without a ROS master. Two PCD files are one pair, registered as often as the
calibration needs (as if the rig stood still); a bag's sensor_msgs/PointCloud2
messages are paired by stamp as the node pairs them, and every pair is used.
The report goes to standard output, progress and the result to standard error.

initial guess of the child in the parent frame (as the node's parameters):
  --x M --y M --z M             position (m), default 0
  --roll R --pitch R --yaw R    rotation (rad): yaw about Z, then pitch, then roll
registration:
  --voxel-size M                child thinned to this leaf size (default 0.1)
  --ndt-epsilon E               NDT transformation epsilon (default 0.01)
  --ndt-step-size M             NDT line-search step (default 0.1)
  --ndt-resolution M            NDT grid resolution (default 1.0)
  --ndt-iterations N            NDT iterations per pair (default 400)
  --threads N                   threads per registration, 0 = all cores (default 0)
  --auto-guess                  search the mounting on the first pair instead of trusting the guess
output:
  --result-file FILE            write the result there as YAML
  --parent-frame NAME           frame names for PCD files (default lidar_parent,
  --child-frame NAME              lidar_child); a bag's messages name their own
bag:
  --all                         go on through the bag once the mean is formed
  --help                        this text

exit status: 0 done, 1 usage or input error, 2 the calibration's verdict failed
)";
}
}  // namespace ostrel_calibrate
