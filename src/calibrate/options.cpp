#include "options.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <sys/stat.h>

#include "errors.h"
#include "ostrel/core/registration/describe_registration.h"
#include "ostrel/core/result/report.h"
#include "ostrel/core/schedule/frame_stack.h"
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
  int* frames = nullptr;                     // a count of frames, or auto
};

// The options given once per child, as they came.
struct ChildOptions
{
  std::vector<std::string> topics;
  std::vector<std::string> frames;
  std::vector<std::string> bags;  // the first is the recording, the others more scenes of it
};

// The node's parameters that the command takes, then the command's own options.
std::vector<OptionEntry> OptionTable(Options& o, ChildOptions& per_child)
{
  std::vector<OptionEntry> table;
  for (const ostrel::Parameter& parameter : ostrel::ParameterTable(o.settings))
    if (parameter.in_command)
      table.push_back({parameter.option(), parameter.number, parameter.whole, parameter.text, parameter.flag, nullptr,
                       parameter.given, parameter.frames});
  auto text = [&](const char* name, std::string* target) { table.push_back({name, nullptr, nullptr, target}); };
  auto flag = [&](const char* name, bool* target) { table.push_back({name, nullptr, nullptr, nullptr, target}); };
  auto list = [&](const char* name, std::vector<std::string>* target) {
    table.push_back({name, nullptr, nullptr, nullptr, nullptr, target});
  };
  table.push_back({"--threads", nullptr, &o.settings.config.ndt_threads});  // the short name it had first
  list("--bag", &per_child.bags);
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
  else if (entry.frames)
  {
    const std::optional<int> frames = ostrel::ParseAccumulateFrames(value);
    if (!frames)
      Refuse(entry.name + " needs a whole number of frames or auto, not '" + value + "'");
    *entry.frames = *frames;
  }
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

// Where an option's value goes: two names of one option share it.
const void* TargetOf(const OptionEntry& entry)
{
  if (entry.number)
    return entry.number;
  if (entry.integer)
    return entry.integer;
  if (entry.text)
    return entry.text;
  if (entry.flag)
    return entry.flag;
  return entry.list;
}

// The ranges and radians warnings every value passes, however it came: `settings` as the options
// give them (`where` empty), or with a rig file child's guess in them (`where` names file and child).
void CheckValues(ostrel::FrontendSettings settings, const std::string& where, std::vector<std::string>& warnings)
{
  const std::string problem = ostrel::FindConfigProblem(settings.config);
  if (!problem.empty())
    throw UsageError(where.empty() ? problem : where + ": " + problem);
  for (const ostrel::Parameter& parameter : ostrel::ParameterTable(settings))
    if (parameter.angle)
    {
      const std::string shown = where.empty() ? "Option " + parameter.option() : where + ": " + parameter.name;
      const std::string warning = ostrel::RadiansWarning(shown, *parameter.number);
      if (!warning.empty())
        warnings.push_back(warning);
    }
}

// One file under two names is one file too.
bool SameFile(const std::string& a, const std::string& b)
{
  struct stat first, second;
  if (stat(a.c_str(), &first) != 0 || stat(b.c_str(), &second) != 0)
    return a == b;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Two copies of one recording are one sensor too: a child copied from another passes at its pose.
bool SameBytes(const std::string& a, const std::string& b)
{
  std::error_code error;
  if (std::filesystem::file_size(a, error) != std::filesystem::file_size(b, error) || error)
    return false;
  std::ifstream first(a, std::ios::binary);
  std::ifstream second(b, std::ios::binary);
  std::vector<char> one(1 << 16);
  std::vector<char> other(one.size());
  while (first && second)
  {
    first.read(one.data(), one.size());
    second.read(other.data(), other.size());
    if (first.gcount() != second.gcount() || !std::equal(one.begin(), one.begin() + first.gcount(), other.begin()))
      return false;
  }
  return first.eof() && second.eof();
}

// A word of the command line that is a file, not an option.
bool IsFileArgument(const std::string& arg)
{
  return arg.size() < 2 || arg.compare(0, 2, "--") != 0 || arg == "--";
}

// The children the command line (or the rig file) names, before they are checked.
std::vector<ChildInput> ListChildren(Options& options, const std::vector<std::string>& files,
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
      if (!child.guess)
        continue;
      // A rig file's guess is a guess like --x ... --yaw: the same ranges, the same warnings.
      ostrel::FrontendSettings with_guess = options.settings;
      with_guess.config.initial_guess = *child.guess;
      CheckValues(with_guess, options.rig_file + ": child " + children.back().source, options.warnings);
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

void CheckInputs(const Options& options, const std::vector<std::string>& files, const std::vector<ChildInput>& children,
                 bool child_topics_given)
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
  const std::string parent_frame = ostrel::UsableFrameName(options.parent_frame, ostrel::kDefaultParentFrame);
  for (std::size_t i = 0; i < children.size(); ++i)
  {
    const std::string& source = children[i].source;
    const std::string frame = ostrel::UsableFrameName(children[i].frame, ostrel::kDefaultChildFrame);
    if (SameFile(files[0], source))
      Refuse("PARENT.pcd and CHILD.pcd are both " + files[0] + itself);
    if (SameBytes(files[0], source))
      Refuse("PARENT.pcd " + files[0] + " and CHILD.pcd " + source + " hold the same bytes" + itself);
    // Compared as they will be reported: an empty name is reported as the default one.
    for (std::size_t j = 0; j < i; ++j)
    {
      if (SameFile(children[j].source, source))
        Refuse("child file " + source + " is given twice: every child needs a file of its own");
      if (SameBytes(children[j].source, source))
        Refuse("child files " + children[j].source + " and " + source +
               " hold the same bytes: every child needs a cloud of its own");
      if (ostrel::UsableFrameName(children[j].frame, ostrel::kDefaultChildFrame) == frame)
        Refuse("two children are named " + frame + ": name them with --child-frame");
    }
    if (children.size() > 1 && frame == parent_frame)
      Refuse("child " + source + " is named " + parent_frame + ", as the parent is");
  }
  if (!options.parent_topic.empty() || child_topics_given || options.all)
    Refuse("--parent-topic, --child-topic and --all go with --bag");
}

// The folder of a rosbag2 recording, whose files are all inputs; empty for a recording of one file.
std::filesystem::path RecordingFolder(const std::string& bag)
{
  std::error_code error;
  const std::filesystem::path path(bag);
  if (std::filesystem::is_directory(path, error))
    return path;
  return path.filename() == "metadata.yaml" ? path.parent_path() : std::filesystem::path();
}

// A result written over an input would destroy what it was calibrated from, and the run still ended 0.
void CheckResultFile(const Options& options, const std::vector<std::string>& files,
                     const std::vector<ChildInput>& children)
{
  const std::string& result = options.settings.result_file;
  if (result.empty())
    return;
  std::vector<std::pair<std::string, std::string>> inputs;  // what the user calls it, its path
  if (!options.rig_file.empty())
    inputs.push_back({"the rig file", options.rig_file});
  if (options.from_bag())
    inputs.push_back({"the recording", options.bag});
  for (const std::string& file : files)
    inputs.push_back({"the PCD file", file});
  for (const ChildInput& child : children)
    if (!options.from_bag())
      inputs.push_back({"the PCD file", child.source});
  for (const std::vector<std::string>& scene : options.scene_files)
    for (const std::string& file : scene)
      inputs.push_back({"the PCD file", file});
  for (const std::string& bag : options.more_bags)
    inputs.push_back({"the recording", bag});
  const auto refuse = [&](const std::string& what) {
    throw UsageError("--result-file " + result + " is " + what +
                     ", an input: the result would replace it; give the result a file of its own");
  };
  for (const auto& [what, path] : inputs)
    if (SameFile(result, path))
      refuse(what + " " + path);
  std::error_code error;
  const std::filesystem::path folder = options.from_bag() ? RecordingFolder(options.bag) : "";
  if (!folder.empty() && std::filesystem::exists(result, error) &&
      std::filesystem::equivalent(std::filesystem::canonical(result, error).parent_path(), folder, error))
    refuse("a file of the recording " + options.bag);
}

// Every --scene is a parent's file and one per child, in the children's order, each a cloud of its own.
void CheckSceneFiles(const Options& options, const std::vector<ChildInput>& children)
{
  const std::string itself = ": a sensor cannot be calibrated against itself";
  for (const std::vector<std::string>& scene : options.scene_files)
  {
    std::string given = "--scene";
    for (const std::string& file : scene)
      given += " " + file;
    if (scene.size() != children.size() + 1)
      Refuse(given + ": " + std::to_string(scene.size()) + " files for the parent and " +
             std::to_string(children.size()) + (children.size() == 1 ? " child" : " children") +
             ": give the parent's file, then one per child in the "
             "children's order");
    for (std::size_t i = 1; i < scene.size(); ++i)
    {
      if (SameFile(scene[0], scene[i]) || SameBytes(scene[0], scene[i]))
        Refuse("--scene " + scene[0] + " " + scene[i] + ": both hold the same cloud" + itself);
      for (std::size_t j = 1; j < i; ++j)
        if (SameFile(scene[j], scene[i]) || SameBytes(scene[j], scene[i]))
          Refuse(given + ": child files " + scene[j] + " and " + scene[i] +
                 " hold the same bytes: every child needs a cloud of its own");
    }
  }
}

// More scenes are of the rig the first names, each inputs of their own.
void CheckScenes(const Options& options, const std::vector<ChildInput>& children)
{
  if (options.scene_files.empty() && options.more_bags.empty())
    return;
  if (!options.scene_files.empty() && options.from_bag())
    Refuse("--scene adds PCD pairs, --bag recordings: give more recordings with --bag");
  if (options.all)
    Refuse("--all goes through one recording: with several, each gives its share of the pairs");
  CheckSceneFiles(options, children);
  for (std::size_t i = 0; i < options.more_bags.size(); ++i)
  {
    if (SameFile(options.bag, options.more_bags[i]))
      Refuse("recording " + options.more_bags[i] + " is given twice: every scene needs a recording of its own");
    for (std::size_t j = 0; j < i; ++j)
      if (SameFile(options.more_bags[j], options.more_bags[i]))
        Refuse("recording " + options.more_bags[i] + " is given twice: every scene needs a recording of its own");
  }
}

// Each child's pair in every scene after the first: the scene's parent file and the child's own.
void ShareOutScenes(Options& options, std::vector<ChildInput>& children)
{
  for (const std::vector<std::string>& scene : options.scene_files)
    for (std::size_t i = 0; i < children.size(); ++i)
      children[i].more_scenes.push_back({scene[0], scene[i + 1]});
  if (children.size() == 1)
    options.more_scenes = children.front().more_scenes;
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
  std::vector<const OptionEntry*> given;
  for (int i = 1; i < argc; ++i)
  {
    std::string arg = argv[i];
    if (IsFileArgument(arg))
    {
      files.push_back(arg);
      continue;
    }
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (name == "--scene")
    {
      // Before the first scene's files, two, as a pair of one child is; after them, every file up to the
      // next option: the parent's and one per child.
      if (equals != std::string::npos || i + 2 >= argc)
        Refuse("--scene needs two files: --scene PARENT.pcd CHILD.pcd");
      std::vector<std::string> scene{argv[i + 1], argv[i + 2]};
      i += 2;
      while (!files.empty() && i + 1 < argc && IsFileArgument(argv[i + 1]))
        scene.push_back(argv[++i]);
      options.scene_files.push_back(scene);
      continue;
    }
    const OptionEntry* entry = FindOption(table, name);
    if (entry == nullptr)
      Refuse("unknown option " + name);
    // The last of two values silently winning would calibrate something else than was asked for.
    for (const OptionEntry* earlier : given)
      if (!entry->list && TargetOf(*earlier) == TargetOf(*entry))
        Refuse(name + " is given twice" + (earlier->name == name ? "" : " (once as " + earlier->name + ")") +
               "; only --child-topic and --child-frame are given once per child, --bag and --scene once per scene");
    given.push_back(entry);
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
  if (!per_child.bags.empty())
  {
    options.bag = per_child.bags.front();
    options.more_bags.assign(per_child.bags.begin() + 1, per_child.bags.end());
  }
  const bool short_name =
      std::any_of(given.begin(), given.end(), [](const OptionEntry* entry) { return entry->name == "--threads"; });
  const std::string capped =
      ostrel::ThreadCapNote(short_name ? "Option --threads" : "Option --ndt-threads", options.config().ndt_threads);
  if (!capped.empty())
    options.warnings.push_back(capped);
  CheckValues(options.settings, "", options.warnings);
  std::vector<ChildInput> children = ListChildren(options, files, per_child);
  CheckInputs(options, files, children, !per_child.topics.empty());
  CheckResultFile(options, files, children);
  CheckScenes(options, children);
  ShareOutScenes(options, children);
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
  return options;
}

std::string UsageText()
{
  std::string text = R"(usage: ostrel_calibrate [options] PARENT.pcd CHILD.pcd [CHILD.pcd ...]
       ostrel_calibrate [options] --bag RECORDING --parent-topic TOPIC --child-topic TOPIC [--child-topic TOPIC ...]
       ostrel_calibrate [options] PARENT.pcd CHILD.pcd [CHILD.pcd ...] --scene PARENT.pcd CHILD.pcd [CHILD.pcd ...] [--scene ...]
       ostrel_calibrate [options] --bag RECORDING [--bag RECORDING ...] --parent-topic TOPIC --child-topic TOPIC [...]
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
several scenes of the rig (the pairs shared out among them, the refinement on a pair of each):
  --scene PARENT.pcd CHILD.pcd  the parent's file and one per child (in the children's order) of the rig
                                  standing elsewhere, after the first scene's files; once per scene
  --bag RECORDING               given again: another recording of the same rig, same topics and frames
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
