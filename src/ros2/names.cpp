/*
 * Turns topic names as users write them into full ROS names and DDS names. ResolveTopic checks a
 * name, expands it against the node and applies the remaps; DdsTopicName takes its result.
 * LoggerName derives a dotted name from the same NodeName.
 */
#include "names.h"

#include <cctype>
#include <stdexcept>

#include "ostrel/core/result/report.h"

namespace ostrel_ros2
{
namespace
{
// For node cal in /car, ~/cloud gives /car/cal/cloud, cloud gives /car/cloud and /cloud stays. The
// root namespace counts as empty, or cloud would become //cloud.
std::string Expand(const std::string& name, const NodeName& node)
{
  const std::string space = node.name_space == "/" ? "" : node.name_space;
  if (name == "~")
    return space + "/" + node.name;
  if (name.compare(0, 2, "~/") == 0)
    return space + "/" + node.name + name.substr(1);
  if (!name.empty() && name[0] == '/')
    return name;
  return space + "/" + name;
}
}  // namespace

std::string FindTopicNameProblem(const std::string& name)
{
  if (name.empty())
    return "it is empty";
  if (name.size() > 1 && name.back() == '/')
    return "it ends with '/'";
  if (name.find("//") != std::string::npos)
    return "it holds '//'";
  for (std::size_t at = 0; at < name.size(); ++at)
  {
    const char c = name[at];
    if (c == '~' && at == 0)
      continue;
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '/'))
      return std::string("it holds '") + c + "' (letters, digits, '_' and '/' only, '~' first)";
    const bool starts_token = at == 0 || name[at - 1] == '/';
    if (starts_token && std::isdigit(static_cast<unsigned char>(c)))
      return "a part of it starts with a digit";
  }
  // The loop lets a leading '~' pass whatever follows it, so ~cloud is refused here.
  if (name[0] == '~' && name.size() > 1 && name[1] != '/')
    return "'~' must stand alone or before '/'";
  return "";
}

std::string ResolveTopic(const std::string& name, const NodeName& node)
{
  const std::string problem = FindTopicNameProblem(name);
  if (!problem.empty())
    throw std::invalid_argument("'" + ostrel::PrintableText(name) + "' is not a ROS 2 topic name: " + problem);
  const std::string expanded = Expand(name, node);
  // The first matching entry wins and its target is not remapped again. Both sides are compared
  // expanded, so cloud and /car/cloud in a remap can mean the same topic.
  for (const Remap& remap : node.remaps)
  {
    if (!remap.node.empty() && remap.node != node.name)
      continue;
    if (Expand(remap.from, node) != expanded)
      continue;
    const std::string target_problem = FindTopicNameProblem(remap.to);
    if (!target_problem.empty())
      throw std::invalid_argument("remapping " + remap.from + ":=" + remap.to + ": '" +
                                  ostrel::PrintableText(remap.to) + "' is not a ROS 2 topic name: " + target_problem);
    return Expand(remap.to, node);
  }
  return expanded;
}

std::string DdsTopicName(const std::string& resolved)
{
  return "rt" + resolved;
}

// In /car/front, node cal becomes car.front.cal; in / it is just cal. An empty namespace would
// make substr throw.
std::string LoggerName(const NodeName& node)
{
  std::string logger;
  for (char c : node.name_space.substr(1))
    logger += c == '/' ? '.' : c;
  return logger.empty() ? node.name : logger + "." + node.name;
}
}  // namespace ostrel_ros2
