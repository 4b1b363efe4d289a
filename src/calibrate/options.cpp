#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <vector>

#include <sys/stat.h>

#include "errors.h"
#include "ostrel/core/worker_pool.h"
#include "rig_file.h"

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
  std::vector<std::string>* list = nullptr;  // an option given once per child
  bool* given = nullptr;                     // set when the option is
};

// The options given once per child, as they came.
struct ChildOptions
{
  std::vector<std::string> topics;
  std::vector<std::string> frames;
};

// The node's parameters that the command takes, then the command's own options.
std::vector<OptionEntry> OptionTable(Options& o, ChildOptions& per_child)
{
  std::vector<OptionEntry> table;
  for (const ostrel::Parameter& parameter : ostrel::ParameterTable(o.settings))
    if (parameter.in_command)
      table.push_back({parameter.option(), parameter.number, parameter.whole, parameter.text, parameter.flag,
                       nullptr, parameter.given});
  auto text = [&](const char* name, std::string* target) { table.push_back({name, nullptr, nullptr, target}); };
  auto flag = [&](const char* name, bool* target) { table.push_back({name, nullptr, nullptr, nullptr, target}); };
  auto list = [&](const char* name, std::vector<std::string>* target) {
    table.push_back({name, nullptr, nullptr, nullptr, nullptr, target});
  };
  table.push_back({"--threads", nullptr, &o.settings.config.ndt_threads});  // the short name it had first
  text("--bag", &o.bag);
  text("--parent-topic", &o.parent_topic);
  list("--child-topic", &per_child.topics);
  text("--parent-frame", &o.parent_frame);
  list("--child-frame", &per_child.frames);
  text("--rig", &o.rig_file);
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
  if (entry.given)
    *entry.given = true;
  if (entry.number)
    *entry.number = ParseNumber(entry.name, value);
  else if (entry.integer)
    *entry.integer = ParseInteger(entry.name, value);
  else if (entry.list)
    entry.list->push_back(value);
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

// The children the command line (or the rig file) names, before they are checked.
std::vector<ChildInput> ListChildren(const Options& options, const std::vector<std::string>& files,
                                     const ChildOptions& per_child)
{
  std::vector<ChildInput> children;
  if (!options.rig_file.empty())
  {
    if (!per_child.topics.empty() || !per_child.frames.empty() || files.size() > 1)
      Refuse("--rig lists the children: --child-topic, --child-frame and child files go without it");
    for (const RigFileChild& child : ReadRigFile(options.rig_file))
    {
      if (options.from_bag() ? child.topic.empty() : child.file.empty())
        Refuse(options.rig_file + ": every child needs " +
               (options.from_bag() ? "a topic with --bag" : "a file with PARENT.pcd"));
      children.push_back({options.from_bag() ? child.topic : child.file, child.frame, child.guess});
    }
  }
  else if (options.from_bag())
  {
    for (const std::string& topic : per_child.topics)
      children.push_back({topic, "", std::nullopt});
  }
  else
  {
    if (!per_child.frames.empty() && files.size() > 1 && per_child.frames.size() != files.size() - 1)
      Refuse("--child-frame given " + std::to_string(per_child.frames.size()) + " times for " +
             std::to_string(files.size() - 1) + " child files: name every child, in the files' order, or none");
    for (std::size_t i = 1; i < files.size(); ++i)
      children.push_back({files[i], per_child.frames.empty() ? "" : per_child.frames[i - 1], std::nullopt});
  }
  // A PCD file's child is named by its file when nothing else names it; one child keeps its old default.
  // A name given, even an empty one, is kept: the edge says what it is reported as.
  const bool frames_given = !per_child.frames.empty() && options.rig_file.empty();
  for (ChildInput& child : children)
    if (child.frame.empty() && !options.from_bag() && !frames_given)
      child.frame = children.size() == 1 ? Options().child_frame : std::filesystem::path(child.source).stem().string();
  return children;
}

void CheckInputs(const Options& options, const std::vector<std::string>& files,
                 const std::vector<ChildInput>& children, bool child_topics_given)
{
  // One sensor on both inputs would run a whole calibration only to fail it.
  const std::string itself = ": a sensor cannot be calibrated against itself";
  if (options.from_bag())
  {
    if (!files.empty())
      Refuse("--bag takes no PCD files, but got '" + files[0] + "'");
    if (options.parent_topic.empty() || children.empty())
      Refuse("--bag needs --parent-topic and --child-topic");
    for (std::size_t i = 0; i < children.size(); ++i)
    {
      if (options.parent_topic == children[i].source)
        Refuse("--parent-topic and --child-topic are both " + options.parent_topic + itself);
      for (std::size_t j = 0; j < i; ++j)
        if (children[j].source == children[i].source)
          Refuse("child topic " + children[i].source + " is given twice: every child needs a topic of its own");
    }
    return;
  }
  if (options.rig_file.empty() ? files.size() < 2 : files.size() != 1)
    Refuse("expected PARENT.pcd CHILD.pcd, or --bag FILE");
  for (std::size_t i = 0; i < children.size(); ++i)
  {
    if (SameFile(files[0], children[i].source))
      Refuse("PARENT.pcd and CHILD.pcd are both " + files[0] + itself);
    for (std::size_t j = 0; j < i; ++j)
    {
      if (SameFile(children[j].source, children[i].source))
        Refuse("child file " + children[i].source + " is given twice: every child needs a file of its own");
      if (children[j].frame == children[i].frame)
        Refuse("two children are named " + children[i].frame + ": name them with --child-frame");
    }
    if (children.size() > 1 && children[i].frame == options.parent_frame)
      Refuse("child " + children[i].source + " is named " + options.parent_frame + ", as the parent is");
  }
  if (!options.parent_topic.empty() || child_topics_given || options.all)
    Refuse("--parent-topic, --child-topic and --all go with --bag");
}

// Several children each need a guess of their own, or the search.
void CheckGuesses(const Options& options)
{
  if (options.config().auto_guess)
    return;
  for (const ChildInput& child : options.children)
    if (!child.guess)
      Refuse(options.rig_file.empty()
                 ? "several children need a guess each: list them in --rig FILE, or search them with --auto-guess"
                 : "child " + child.source + " has no guess in " + options.rig_file + ": add one, or --auto-guess");
}
}  // namespace

Options ParseOptions(int argc, const char* const* argv)
{
  Options options;
  ChildOptions per_child;
  const std::vector<OptionEntry> table = OptionTable(options, per_child);
  std::vector<std::string> files;
  std::vector<std::string> given;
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
    // The last of two values silently winning would calibrate something else than was asked for.
    if (!entry->list && std::find(given.begin(), given.end(), name) != given.end())
      Refuse(name + " is given twice; only --child-topic and --child-frame are given once per child");
    given.push_back(name);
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
  std::vector<ChildInput> children = ListChildren(options, files, per_child);
  CheckInputs(options, files, children, !per_child.topics.empty());
  if (!options.from_bag())
    options.parent_pcd = files[0];
  if (children.size() == 1)
  {
    // One child is today's calibration, whichever way it was named.
    const ChildInput& child = children.front();
    (options.from_bag() ? options.child_topic : options.child_pcd) = child.source;
    if (!options.from_bag())
      options.child_frame = child.frame;
    if (child.guess)
      options.settings.config.initial_guess = *child.guess;
  }
  else
  {
    options.children = children;
    CheckGuesses(options);
  }
  const std::string problem = ostrel::FindConfigProblem(options.config());
  if (!problem.empty())
    throw UsageError(problem);
  const bool short_name = std::find(given.begin(), given.end(), "--threads") != given.end();
  const std::string capped =
      ostrel::ThreadCapNote(short_name ? "Option --threads" : "Option --ndt-threads", options.config().ndt_threads);
  if (!capped.empty())
    options.warnings.push_back(capped);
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
  std::string text = R"(usage: ostrel_calibrate [options] PARENT.pcd CHILD.pcd [CHILD.pcd ...]
       ostrel_calibrate [options] --bag RECORDING --parent-topic TOPIC --child-topic TOPIC [--child-topic TOPIC ...]
       ostrel_calibrate [options] --rig RIG.yaml (PARENT.pcd | --bag RECORDING --parent-topic TOPIC)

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
several children (each calibrated against the parent, then checked round the loops they close):
  --child-topic TOPIC           once per child; --child-frame once per child file, in order
                                  (default: each file's stem)
  --rig FILE                    each child's topic or file, frame and guess (see docs/rig.md);
                                  without it several children need --auto-guess

exit status: 0 done, 1 usage or input error, 2 the calibration's verdict failed
)";
  return text;
}
}  // namespace ostrel_calibrate
