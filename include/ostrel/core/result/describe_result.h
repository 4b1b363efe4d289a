#ifndef OSTREL_CORE_RESULT_DESCRIBE_RESULT_H
#define OSTREL_CORE_RESULT_DESCRIBE_RESULT_H

#include <string>
#include <vector>

#include <Eigen/Core>

#include "ostrel/core/result/result_file.h"
#include "ostrel/core/verdict/verdict.h"

namespace ostrel
{
// Where the result went: no path when no result file was set, a failure when writing it failed.
struct ResultLocation
{
  std::string path;
  std::string failure;
};

struct CompletionLine
{
  bool warning;  // log it as a warning: the verdict's failure and what helps
  std::string text;
};

// The "Calibration complete: PASS|FAIL" block every front end shows once the
// mean is formed: the pose (m; deg and rad, |pitch| <= 90 deg), the verdict
// with its reasons and advice, and where the result was written.
std::vector<CompletionLine> DescribeCompletion(const Eigen::Matrix4f& T_parent_child, const Verdict& verdict,
                                               const ResultLocation& location);

// The same block, with the commands that make the result permanent, ROS 1's
// and ROS 2's, right after the pose.
std::vector<CompletionLine> DescribeCompletion(const Eigen::Matrix4f& T_parent_child, const Verdict& verdict,
                                               const ResultLocation& location, const std::string& parent_frame,
                                               const std::string& child_frame);

// The same for a whole result: with a refinement, after the pose, how it was
// refined from the mean and its 95 % bounds per axis.
std::vector<CompletionLine> DescribeCompletion(const CalibrationResult& result, const ResultLocation& location);

// The comments of the result file: its first line; why a frame that holds '$'
// (`frame`, as it is) has no launch or URDF line; which ROS 2 releases run
// which of its commands.
std::string ResultHeading();
std::string SubstitutedFrameComment(const std::string& frame);
std::string Ros2CommandsComment();

// Why a result is not written where it was asked to be: the path is there and
// is not a regular file, or it lies among the system's devices and processes.
enum class RefusedPath
{
  kNotARegularFile,
  kSystemFolder
};
std::string DescribeRefusedPath(RefusedPath refused);
}  // namespace ostrel

#endif  // OSTREL_CORE_RESULT_DESCRIBE_RESULT_H
