#ifndef OSTREL_CORE_RESULT_RESULT_FILE_H
#define OSTREL_CORE_RESULT_RESULT_FILE_H

#include <optional>
#include <string>

#include <Eigen/Core>

#include "ostrel/core/estimate_quality.h"
#include "ostrel/core/refinement/refinement.h"
#include "ostrel/core/verdict/verdict.h"

namespace ostrel
{
struct CalibrationResult
{
  std::string parent_frame;
  std::string child_frame;
  Eigen::Matrix4f T_parent_child;  // the final answer
  EstimateSpread spread;
  Verdict verdict;
  Eigen::Matrix4f mean_T_parent_child =
      Eigen::Matrix4f::Identity();                      // the window's mean, which the answer was refined from
  std::optional<Refinement> refinement = std::nullopt;  // absent: the answer is the mean as it is
  // The time (ms) by which the child's clouds were taken to lag the parent's, where the rig drove and it was
  // compensated (Calibration::time_offset_ms).
  std::optional<double> time_offset_ms = std::nullopt;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// The saved result, as YAML: frames, x y z, roll pitch yaw (|pitch| <= 90 deg),
// quaternion, the matrix, with a refinement its 95 % bounds per axis, the
// mean it was refined from and how far it moved, the spread (trustworthy only
// when the verdict passes), `time_offset_ms: ...` when the child's clouds were
// brought to the parent's instant (CalibrationResult::time_offset_ms), the
// verdict with its reasons and evidence, a launch file line that runs the
// package's static_transform_publisher, then the commands of ROS 1 and ROS 2,
// a ROS 2 launch node and a URDF joint (see publishing.h).
std::string FormatResult(const CalibrationResult& result);

// `text` as a double-quoted YAML string.
std::string YamlString(const std::string& text);

// Replaces `path` with `content` in one step (temporary file beside it, then
// rename), so a reader never sees half a file. Empty on success, else why not.
// A path that exists and is not a regular file, or that lies in /dev or /proc,
// is refused and left untouched. A symlink is followed: the file it leads to
// is replaced (and made when missing), the link kept.
std::string WriteFileAtomically(const std::string& path, const std::string& content);
}  // namespace ostrel

#endif  // OSTREL_CORE_RESULT_RESULT_FILE_H
