#include "ostrel/core/result/publishing.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

#include <Eigen/Geometry>

#include "ostrel/core/pose.h"

namespace ostrel
{
namespace
{
// x y z qx qy qz qw, as the result file has always written them.
std::vector<double> TranslationAndQuaternion(const Eigen::Matrix4f& m)
{
  const Eigen::Quaterniond q(NearestRotation(m));
  return {m(0, 3), m(1, 3), m(2, 3), q.x(), q.y(), q.z(), q.w()};
}

std::string Number(double value)
{
  if (value == 0.0)
    value = 0.0;  // no "-0"
  std::ostringstream out;
  out.precision(9);
  out << value;
  return out.str();
}

// X Y Z QX QY QZ QW PARENT CHILD, as the ROS 1 static_transform_publisher takes them.
std::vector<std::string> Ros1Arguments(const Eigen::Matrix4f& m, const std::string& parent_frame,
                                       const std::string& child_frame)
{
  std::vector<std::string> args;
  for (double value : TranslationAndQuaternion(m))
    args.push_back(Number(value));
  args.push_back(ShellWord(parent_frame));
  args.push_back(ShellWord(child_frame));
  return args;
}

// The arguments of tf2_ros' static_transform_publisher, named.
std::vector<std::string> Ros2Arguments(const Eigen::Matrix4f& m, const std::string& parent_frame,
                                       const std::string& child_frame)
{
  static const char* const kNames[] = {"--x", "--y", "--z", "--qx", "--qy", "--qz", "--qw"};
  const std::vector<double> values = TranslationAndQuaternion(m);
  std::vector<std::string> args;
  for (std::size_t i = 0; i < values.size(); ++i)
  {
    args.push_back(kNames[i]);
    args.push_back(Number(values[i]));
  }
  args.insert(args.end(), {"--frame-id", ShellWord(parent_frame), "--child-frame-id", ShellWord(child_frame)});
  return args;
}

// A Python string literal that is `text` byte for byte: Python's launch files take it as it is, no substitution.
std::string PythonString(const std::string& text)
{
  static const char kHex[] = "0123456789abcdef";
  std::string literal = "'";
  for (char c : text)
  {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'')
      literal += std::string("\\") + c;
    else if (byte < 0x20 || byte == 0x7f)
      literal += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xf];
    else
      literal += c;
  }
  return literal + "'";
}

std::string Joined(const std::vector<std::string>& words)
{
  std::string line;
  for (const std::string& word : words)
    line += (line.empty() ? "" : " ") + word;
  return line;
}

// CHILD_static_tf: never the name of a calibrating node (ostrel, ostrel_calibrate_NAME), so that starting
// a calibration again leaves the permanent publisher running. Node names take letters, digits and
// underscores only, in ROS 1 and ROS 2, and start with a letter.
std::string NodeName(const std::string& child_frame)
{
  std::string name = child_frame + "_static_tf";
  std::replace_if(
      name.begin(), name.end(), [](unsigned char c) { return !std::isalnum(c) && c != '_'; }, '_');
  if (!std::isalpha(static_cast<unsigned char>(name[0])))
    name = "frame_" + name;
  return name;
}

// <node PROGRAM name="CHILD_static_tf" args="ARGS"/>, for a ROS 1 or ROS 2 launch
// file: both split args as a shell would, so the commands' quoting holds.
std::string LaunchNode(const std::string& program, const std::string& child_frame, const std::vector<std::string>& args)
{
  return "<node " + program + " name=\"" + NodeName(child_frame) + "\" args=\"" + XmlAttribute(Joined(args)) + "\"/>";
}
}  // namespace

std::string ShellWord(const std::string& word)
{
  const bool plain = std::all_of(word.begin(), word.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '/' || c == '.' || c == '-' || c == ':';
  });
  if (plain)
    return word;
  std::string quoted = "'";
  for (char c : word)
    quoted += (c == '\'' ? std::string("'\\''") : std::string(1, c));
  return quoted + "'";
}

std::string XmlAttribute(const std::string& text)
{
  std::string escaped;
  for (char c : text)
  {
    switch (c)
    {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string FrameSubstitutedInLaunchFiles(const std::string& parent_frame, const std::string& child_frame)
{
  for (const std::string* frame : {&parent_frame, &child_frame})
    if (frame->find('$') != std::string::npos)
      return *frame;
  return "";
}

std::string Ros1StaticTransformCommand(const Eigen::Matrix4f& T_parent_child, const std::string& parent_frame,
                                       const std::string& child_frame)
{
  return "rosrun ostrel static_transform_publisher " + Joined(Ros1Arguments(T_parent_child, parent_frame, child_frame));
}

std::string Ros1LaunchNode(const Eigen::Matrix4f& T_parent_child, const std::string& parent_frame,
                           const std::string& child_frame)
{
  return LaunchNode("pkg=\"ostrel\" type=\"static_transform_publisher\"", child_frame,
                    Ros1Arguments(T_parent_child, parent_frame, child_frame));
}

std::string Ros2StaticTransformCommand(const Eigen::Matrix4f& T_parent_child, const std::string& parent_frame,
                                       const std::string& child_frame)
{
  return "ros2 run tf2_ros static_transform_publisher " +
         Joined(Ros2Arguments(T_parent_child, parent_frame, child_frame));
}

std::string Ros2LaunchNode(const Eigen::Matrix4f& T_parent_child, const std::string& parent_frame,
                           const std::string& child_frame)
{
  return LaunchNode("pkg=\"tf2_ros\" exec=\"static_transform_publisher\"", child_frame,
                    Ros2Arguments(T_parent_child, parent_frame, child_frame));
}

std::string Ros2PositionalCommand(const Eigen::Matrix4f& T_parent_child, const std::string& parent_frame,
                                  const std::string& child_frame)
{
  return "ros2 run tf2_ros static_transform_publisher " +
         Joined(Ros1Arguments(T_parent_child, parent_frame, child_frame));
}

std::string Ros2LaunchPython(const Eigen::Matrix4f& T_parent_child, const std::string& parent_frame,
                             const std::string& child_frame)
{
  // The arguments unquoted for the shell: each is one list item, handed to the program as it is.
  std::vector<std::string> args = Ros2Arguments(T_parent_child, parent_frame, child_frame);
  args[args.size() - 3] = parent_frame;
  args[args.size() - 1] = child_frame;
  std::string items;
  for (const std::string& arg : args)
    items += (items.empty() ? "" : ", ") + PythonString(arg);
  return "launch_ros.actions.Node(package='tf2_ros', executable='static_transform_publisher', name=" +
         PythonString(NodeName(child_frame)) + ", arguments=[" + items + "])";
}

std::string UrdfJoint(const Eigen::Matrix4f& T_parent_child, const std::string& parent_frame,
                      const std::string& child_frame)
{
  const Pose pose = PoseOf(T_parent_child);
  return "<joint name=\"" + XmlAttribute(child_frame + "_joint") + "\" type=\"fixed\"><parent link=\"" +
         XmlAttribute(parent_frame) + "\"/><child link=\"" + XmlAttribute(child_frame) + "\"/><origin xyz=\"" +
         Number(pose.x) + " " + Number(pose.y) + " " + Number(pose.z) + "\" rpy=\"" + Number(pose.roll) + " " +
         Number(pose.pitch) + " " + Number(pose.yaw) + "\"/></joint>";
}
}  // namespace ostrel
