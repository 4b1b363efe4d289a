#ifndef OSTREL_CORE_RESULT_PUBLISHING_H
#define OSTREL_CORE_RESULT_PUBLISHING_H

#include <string>

#include <Eigen/Core>

namespace ostrel
{
// Ways to make a calibration permanent, each for the child frame's pose in the
// parent frame (T_parent_child): numbers to 9 significant digits, the rotation
// as the quaternion of the nearest rotation, or as URDF's roll pitch yaw
// (the Rz·Ry·Rx convention of pose.h).

// `word` as one shell word that runs nothing: plain ROS names as they are, anything else single-quoted.
std::string ShellWord(const std::string& word);

// `text` escaped for a double-quoted XML attribute.
std::string XmlAttribute(const std::string& text);

// Launch files and xacro read "$(...)" and "${...}" in an attribute as a
// substitution: ROS 2's $(command ...) runs a program, and no escape is taken.
// The frame of the two whose name holds '$' (the parent's first), or "" when
// neither does; such frames get no launch or URDF line, only the commands.
std::string FrameSubstitutedInLaunchFiles(const std::string& parent_frame, const std::string& child_frame);

// rosrun ostrel static_transform_publisher X Y Z QX QY QZ QW PARENT CHILD
std::string Ros1StaticTransformCommand(const Eigen::Matrix4f& T_parent_child, const std::string& parent_frame,
                                       const std::string& child_frame);

// The same as a node of a ROS 1 launch file, on one line.
std::string Ros1LaunchNode(const Eigen::Matrix4f& T_parent_child, const std::string& parent_frame,
                           const std::string& child_frame);

// ros2 run tf2_ros static_transform_publisher --x X ... --qw QW --frame-id PARENT --child-frame-id CHILD
std::string Ros2StaticTransformCommand(const Eigen::Matrix4f& T_parent_child, const std::string& parent_frame,
                                       const std::string& child_frame);

// The same as a node of a ROS 2 XML launch file, on one line.
std::string Ros2LaunchNode(const Eigen::Matrix4f& T_parent_child, const std::string& parent_frame,
                           const std::string& child_frame);

// The same for Foxy and Galactic, which know only the positional form (ROS 2 has the --x ... --frame-id
// form from Humble on, where this one is deprecated):
// ros2 run tf2_ros static_transform_publisher X Y Z QX QY QZ QW PARENT CHILD
std::string Ros2PositionalCommand(const Eigen::Matrix4f& T_parent_child, const std::string& parent_frame,
                                  const std::string& child_frame);

// The --x ... --frame-id form as an entry of a ROS 2 Python launch file, on one line:
// launch_ros.actions.Node(package='tf2_ros', executable='static_transform_publisher', name=..., arguments=[...])
std::string Ros2LaunchPython(const Eigen::Matrix4f& T_parent_child, const std::string& parent_frame,
                             const std::string& child_frame);

// <joint name="CHILD_joint" type="fixed"><parent link="PARENT"/><child link="CHILD"/>
// <origin xyz="X Y Z" rpy="ROLL PITCH YAW"/></joint>, on one line.
std::string UrdfJoint(const Eigen::Matrix4f& T_parent_child, const std::string& parent_frame,
                      const std::string& child_frame);
}  // namespace ostrel

#endif  // OSTREL_CORE_RESULT_PUBLISHING_H
