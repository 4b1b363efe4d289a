/*
 * Turns the command line into the node's name, its remapping rules and an ordered list of
 * parameter settings. ParseArguments walks the arguments once: a -p value is parsed on the spot,
 * while a parameters file is held as a placeholder and read by ReadParamsFile after the walk, when
 * the node's name and namespace are final. The order of the settings is kept throughout, because
 * the last one for a name wins. What is refused here is thrown as ArgumentError.
 */
#include "ros_arguments.h"

#include <cctype>

#include "ostrel/frontend/yaml_file.h"

namespace ostrel_ros2
{
namespace
{
// "a:=b" as its two sides; throws naming `option` when there is no ":=".
std::pair<std::string, std::string> SplitAssignment(const std::string& option, const std::string& text)
{
  // The first ":=" splits, so "a:=b:=c" gives "a" and "b:=c". An empty name is refused, but "a:="
  // passes with an empty value.
  const std::size_t at = text.find(":=");
  if (at == std::string::npos || at == 0)
    throw ArgumentError(option + " " + text + ": expected NAME:=VALUE");
  return {text.substr(0, at), text.substr(at + 2)};
}

bool IsNodeName(const std::string& name)
{
  // The cast matters: the ctype functions are undefined for a negative char, which a non-ASCII
  // byte can be.
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
    return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
      return false;
  return true;
}

std::string CheckedNamespace(const std::string& given)
{
  // A missing leading slash is added: "robot" becomes "/robot", and an empty value becomes the
  // root "/".
  const std::string name_space = !given.empty() && given[0] == '/' ? given : "/" + given;
  if (name_space == "/")
    return name_space;
  const std::string problem = FindTopicNameProblem(name_space);
  // '~' may stand in a topic name but not in a namespace, so it is tested apart; `problem` can
  // then be empty and the message gives no reason.
  if (!problem.empty() || name_space.find('~') != std::string::npos)
    throw ArgumentError("-r __ns:=" + given + ": not a ROS 2 namespace" + (problem.empty() ? "" : ": " + problem));
  return name_space;
}

void AddRemap(const std::string& text, RosArguments& out)
{
  std::pair<std::string, std::string> sides = SplitAssignment("-r", text);
  Remap remap;
  // "node:from:=to" applies to that node alone; a topic name holds no ':'.
  const std::size_t colon = sides.first.find(':');
  if (colon != std::string::npos)
  {
    // The ":=" is already split off, so this colon is the node prefix's: "ostrel:points:=/scan"
    // gives node "ostrel" and from "points".
    remap.node = sides.first.substr(0, colon);
    sides.first = sides.first.substr(colon + 1);
  }
  if (sides.first == "__node" || sides.first == "__name")
  {
    if (!IsNodeName(sides.second))
      throw ArgumentError("-r __node:=" + sides.second +
                          ": not a ROS 2 node name (letters, digits and '_', not starting with a digit)");
    // A prefixed rule is matched against the name as it stands so far, so order counts: "-r
    // __node:=a -r a:__node:=b" ends as "b", the reverse order as "a".
    if (remap.node.empty() || remap.node == out.node.name)
      out.node.name = sides.second;
    return;
  }
  if (sides.first == "__ns")
  {
    if (remap.node.empty() || remap.node == out.node.name)
      out.node.name_space = CheckedNamespace(sides.second);
    return;
  }
  // Kept even when remap.node is another node's name, since a later -r may still rename this node.
  remap.from = sides.first;
  remap.to = sides.second;
  out.node.remaps.push_back(remap);
}

YAML::Node ParseValue(const std::string& name, const std::string& text)
{
  try
  {
    // The YAML node is kept rather than a string, so a quoted '5' can later be told from the
    // number 5.
    return YAML::Load(text);
  }
  catch (const YAML::Exception& error)
  {
    throw ArgumentError("-p " + name + ":=" + text + ": the value is not YAML (" + error.msg + ")");
  }
}

void Flatten(const std::string& prefix, const YAML::Node& node, const std::string& origin,
             std::vector<ParameterSetting>& out)
{
  // Maps are walked down and anything else, lists included, is one value: {a: {b: 1}, c: 2} gives
  // "a.b" = 1 and "c" = 2. An empty map adds nothing.
  if (node.IsMap())
  {
    for (const auto& entry : node)
      Flatten(prefix.empty() ? entry.first.as<std::string>() : prefix + "." + entry.first.as<std::string>(),
              entry.second, origin, out);
    return;
  }
  out.push_back({prefix, node, origin});
}

// Whether a key of a parameters file names `node`, as rcl matches them: the
// node's name or its full name, with or without the leading '/', or a wildcard.
bool NamesNode(std::string key, const NodeName& node)
{
  if (!key.empty() && key[0] == '/')
    key.erase(0, 1);
  const std::string full = (node.name_space == "/" ? "" : node.name_space.substr(1) + "/") + node.name;
  return key == "**" || key == "*" || key == full || key == "**/" + node.name ||
         (node.name_space == "/" && key == node.name);
}
}  // namespace

std::vector<ParameterSetting> ReadParamsFile(const std::string& path, const NodeName& node)
{
  YAML::Node root;
  try
  {
    root = ostrel::ReadYamlFile(path);
  }
  catch (const ostrel::YamlFileError& error)
  {
    throw ArgumentError(std::string("--params-file ") + error.what());
  }
  const std::string form = "expected NODE: ros__parameters: {NAME: VALUE, ...}";
  if (!root.IsMap())
    throw ArgumentError("--params-file " + path + ": " + form);
  std::vector<ParameterSetting> settings;
  // Each matching section adds its settings in file order, so a wildcard section placed after the
  // node's own overrides it. No match gives an empty list, not an error.
  for (const auto& entry : root)
  {
    const std::string key = entry.first.as<std::string>();
    if (!NamesNode(key, node))
      continue;
    const YAML::Node parameters = entry.second.IsMap() ? entry.second["ros__parameters"] : YAML::Node();
    // IsDefined comes first because yaml-cpp throws when a missing key's node is asked for its
    // type. A section that is not a map arrives as a null node and is refused too.
    if (!parameters.IsDefined() || !parameters.IsMap())
      throw ArgumentError("--params-file " + path + ": " + key + " has no ros__parameters map (" + form + ")");
    Flatten("", parameters, path, settings);
  }
  return settings;
}

RosArguments ParseArguments(const std::vector<std::string>& args, const char* ros_distro)
{
  RosArguments out;
  // A std::string must not be built from a null pointer, so an unset variable becomes empty.
  out.distro = ros_distro ? ros_distro : "";
  bool in_ros_args = false;
  for (std::size_t at = 0; at < args.size(); ++at)
  {
    const std::string& arg = args[at];
    // Moves `at` past the value while `arg` still refers to the option, so the message names the
    // option. The value is taken whatever it looks like, even "--".
    const auto next = [&]() -> const std::string& {
      if (at + 1 >= args.size())
        throw ArgumentError(arg + " needs a value");
      return args[++at];
    };
    // The order of the tests counts: within --ros-args an unrecognised word is refused, so
    // --ros-distro and --help work only before it or after a lone "--".
    if (arg == "--ros-args")
      in_ros_args = true;
    else if (in_ros_args && arg == "--")
      in_ros_args = false;
    else if (in_ros_args && (arg == "-p" || arg == "--param"))
    {
      const std::pair<std::string, std::string> sides = SplitAssignment(arg, next());
      out.parameters.push_back({sides.first, ParseValue(sides.first, sides.second), "-p"});
    }
    else if (in_ros_args && arg == "--params-file")
    {
      // Read once the node's name is known: its section is chosen by that name.
      out.parameters.push_back({"", YAML::Node(next()), "--params-file"});
    }
    else if (in_ros_args && (arg == "-r" || arg == "--remap"))
      AddRemap(next(), out);
    else if (in_ros_args)
      throw ArgumentError("unknown ROS argument " + arg +
                          " (this node takes -p, --params-file and -r; ros2 param, log levels and enclaves are "
                          "not served)");
    else if (arg == "--ros-distro")
      out.distro = next();
    else if (arg == "-h" || arg == "--help")
      out.help = true;
    else
      throw ArgumentError("unknown argument " + arg + " (parameters go after --ros-args as -p NAME:=VALUE)");
  }
  // Parameters files take their place among the -p values, read for the node's final name.
  std::vector<ParameterSetting> parameters;
  // With a file setting x to 3, "-p x:=1 --params-file f -p x:=2" becomes x = 1, 3, 2, and 2 wins.
  for (const ParameterSetting& setting : out.parameters)
  {
    // This origin marks a placeholder whose value is the path; settings read from the file carry
    // the path itself as origin.
    if (setting.origin != "--params-file")
    {
      parameters.push_back(setting);
      continue;
    }
    const std::vector<ParameterSetting> from_file = ReadParamsFile(setting.value.as<std::string>(), out.node);
    parameters.insert(parameters.end(), from_file.begin(), from_file.end());
  }
  out.parameters = parameters;
  return out;
}

std::string Usage()
{
  return "usage: ostrel_ros2_node [--ros-distro humble|jazzy|...] [--ros-args [-p NAME:=VALUE]... "
         "[--params-file FILE]... [-r __node:=NAME] [-r __ns:=NS] [-r FROM:=TO]...]\n"
         "Calibrates a child LiDAR against a parent LiDAR live on a ROS 2 graph; the parameters are the ROS 1 "
         "node's (points_parent_src, points_child_src, x, y, z, roll, pitch, yaw, ...).\n";
}
}  // namespace ostrel_ros2
