/*
 * Renders a rig's calibration as YAML text: a heading and the parent frame, then one list item per
 * child holding its own result and its pose from joint, then the loops with their errors and
 * limits. The text is returned as a string and nothing is written to disk here. joint must hold a
 * pose for each child in the same order, because one index reads both.
 */
#include "ostrel/core/rig/rig.h"

#include <sstream>

#include "ostrel/core/pose.h"
#include "ostrel/core/rig/describe_rig.h"

namespace ostrel
{
std::string FormatRigResult(const std::vector<CalibrationResult>& children, const RigPoses& joint,
                            const std::vector<RigLoop>& loops)
{
  std::ostringstream out;
  // Nine significant digits are enough for a float to be read back unchanged.
  out.precision(9);
  const std::string parent = children.empty() ? "" : children.front().parent_frame;
  out << RigResultHeading() << "\n"
      << "parent_frame: " << YamlString(parent) << "\n"
      << "children:\n";
  for (std::size_t i = 0; i < children.size(); ++i)
  {
    // The child's own text is split into lines so it can nest in the list: the first line kept
    // carries the dash and the others are indented to line up with it.
    std::istringstream single(FormatResult(children[i]));
    bool first = true;
    for (std::string line; std::getline(single, line);)
    {
      if (line.empty() || line[0] == '#')
        continue;
      out << (first ? "  - " : "    ") << line << "\n";
      first = false;
    }
    const Eigen::Matrix4f& m = joint[i];
    const Pose pose = PoseOf(m);
    out << "    joint:  " << JointPoseComment() << "\n"
        << "      x: " << m(0, 3) << "\n      y: " << m(1, 3) << "\n      z: " << m(2, 3) << "\n"
        << "      roll: " << pose.roll << "\n      pitch: " << pose.pitch << "\n      yaw: " << pose.yaw << "\n"
        << "      matrix:\n";
    for (int row = 0; row < 4; ++row)
      out << "        - [" << m(row, 0) << ", " << m(row, 1) << ", " << m(row, 2) << ", " << m(row, 3) << "]\n";
  }
  out << "loops:" << (loops.empty() ? " []" : "") << "\n";
  out.precision(6);
  for (const RigLoop& loop : loops)
  {
    // a and b count children from 1, so a = 1 names children[0]; a value of 0 would index before
    // the start.
    out << "  - frames: [" << YamlString(parent) << ", " << YamlString(children[loop.a - 1].child_frame) << ", "
        << YamlString(children[loop.b - 1].child_frame) << ", " << YamlString(parent) << "]\n"
        << "    translation_cm: " << loop.translation_cm << "\n"
        << "    rotation_deg: " << loop.rotation_deg << "\n"
        << "    allowed_cm: " << loop.allowed_cm << "\n"
        << "    allowed_deg: " << loop.allowed_deg << "\n"
        << "    closes: " << (loop.closes() ? "true" : "false") << "\n";
  }
  return out.str();
}
}  // namespace ostrel
