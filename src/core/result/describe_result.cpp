/*
 * Turns a finished calibration into the lines shown at completion, and holds fixed sentences used
 * by the result file and by refused writes. The DescribeCompletion overloads all end in Describe,
 * which orders the headline, pose, publishing commands, verdict and the result file's fate. Each
 * line carries a flag that is true where it reports a failure. The overload taking a whole result
 * inserts its refinement lines by position afterwards, so it depends on how Describe orders its
 * first lines.
 */
#include "ostrel/core/result/describe_result.h"

#include <cmath>
#include <cstdio>

#include "ostrel/core/pose.h"
#include "ostrel/core/refinement/describe_refinement.h"
#include "ostrel/core/result/publishing.h"
#include "ostrel/core/result/report.h"

namespace ostrel
{
namespace
{
std::string Angle(const char* name, double radians)
{
  // Below the last printed digit: no "-0.000" for an angle that is zero.
  if (std::abs(radians) < 5e-7)
    radians = 0.0;
  char text[96];
  std::snprintf(text, sizeof text, "%s %.3f deg (%.6f rad)", name, radians * 180.0 / M_PI, radians);
  return text;
}

std::string Position(const Pose& pose)
{
  // snprintf cuts a text that does not fit instead of writing past the buffer, so huge coordinates
  // shorten the line.
  char text[128];
  std::snprintf(text, sizeof text, "  x %.4f m, y %.4f m, z %.4f m", pose.x, pose.y, pose.z);
  return text;
}

std::string Where(const ResultLocation& location)
{
  // The empty path is tested first, so a failure text is worded only when there was a path to
  // write to.
  if (location.path.empty())
    return "  result: not written (no result file set)";
  if (!location.failure.empty())
    return "  result: not written to " + location.path + " (" + location.failure + ")";
  return "  result: written to " + location.path;
}

// Describe takes these by pointer: null means no frame names were given, and the ROS commands are
// left out.
struct Frames
{
  std::string parent;
  std::string child;
};

std::vector<CompletionLine> Describe(const Eigen::Matrix4f& T_parent_child, const Verdict& verdict,
                                     const ResultLocation& location, const Frames* frames)
{
  const Pose pose = PoseOf(T_parent_child);
  const bool fail = !verdict.pass;
  std::vector<CompletionLine> lines;
  // A failed verdict flags this headline, the reasons and the advice alike; the pose and the
  // commands stay unflagged.
  lines.push_back({fail, std::string("Calibration complete: ") + (fail ? "FAIL" : "PASS")});
  lines.push_back({false, Position(pose)});
  lines.push_back(
      {false, "  " + Angle("roll", pose.roll) + ", " + Angle("pitch", pose.pitch) + ", " + Angle("yaw", pose.yaw)});
  if (frames)
  {
    lines.push_back({false, "  ROS 1: " + Ros1StaticTransformCommand(T_parent_child, frames->parent, frames->child)});
    lines.push_back({false, "  ROS 2: " + Ros2StaticTransformCommand(T_parent_child, frames->parent, frames->child)});
  }
  for (const std::string& reason : verdict.reasons)
    lines.push_back({fail, (fail ? "  fails: " : "  passes: ") + reason});
  if (!verdict.advice.empty())
    lines.push_back({fail, "  what usually helps: " + verdict.advice});
  // Flagged by the write's own failure, not by the verdict: a PASS can still end in a flagged
  // line.
  lines.push_back({!location.failure.empty(), Where(location)});
  return lines;
}
}  // namespace

std::vector<CompletionLine> DescribeCompletion(const Eigen::Matrix4f& T_parent_child, const Verdict& verdict,
                                               const ResultLocation& location)
{
  return Describe(T_parent_child, verdict, location, nullptr);
}

std::vector<CompletionLine> DescribeCompletion(const Eigen::Matrix4f& T_parent_child, const Verdict& verdict,
                                               const ResultLocation& location, const std::string& parent_frame,
                                               const std::string& child_frame)
{
  // A local is enough here, since Describe returns finished strings and keeps no pointer to the
  // names.
  const Frames frames{parent_frame, child_frame};
  return Describe(T_parent_child, verdict, location, &frames);
}

std::vector<CompletionLine> DescribeCompletion(const CalibrationResult& result, const ResultLocation& location)
{
  std::vector<CompletionLine> lines =
      DescribeCompletion(result.T_parent_child, result.verdict, location, result.parent_frame, result.child_frame);
  if (!result.refinement)
    return lines;
  // After the pose's two lines: where the pose came from and how sure it is, before the commands and the reasons.
  const std::vector<CompletionLine> refined = {{false, "  " + DescribeRefinement(*result.refinement)},
                                               {false, "  " + DescribeBounds(*result.refinement)}};
  // Index 3 is just past the headline (0), the position (1) and the angles (2). The refinement
  // lands at 3, its bounds at 4, and the ROS 1 command moves to 5. A line added to Describe before
  // the commands must shift this index too.
  lines.insert(lines.begin() + 3, refined.begin(), refined.end());
  return lines;
}

std::string ResultHeading()
{
  return "# ostrel calibration: the child frame's pose in the parent frame";
}

std::string SubstitutedFrameComment(const std::string& frame)
{
  // The result file writes this as a YAML comment. A raw line break in the name would end the
  // comment and leave the rest to be parsed as content, so PrintableText escapes it.
  return "# frame '" + PrintableText(frame) +
         "' holds '$', which launch files and xacro would take for a "
         "substitution: no launch or URDF line for it; the commands below publish it as it is";
}

std::string Ros2CommandsComment()
{
  return "# ros2_command, ros2_launch and ros2_launch_py (a Python launch file's entry) use the --x ... --frame-id "
         "form, which ROS 2 has from Humble on; Foxy and Galactic take ros2_positional_command, which Humble and "
         "later still run but call deprecated";
}

std::string DescribeRefusedPath(RefusedPath refused)
{
  if (refused == RefusedPath::kSystemFolder)
    return "it lies in /dev or /proc, among devices and processes, not files; left as it is";
  // Every value other than kSystemFolder gets this text, so a new kind of refusal needs a branch
  // of its own.
  return "it exists and is not a regular file (a device, FIFO, directory or socket); left as it is";
}
}  // namespace ostrel
