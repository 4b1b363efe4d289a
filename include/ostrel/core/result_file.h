#ifndef OSTREL_CORE_RESULT_FILE_H
#define OSTREL_CORE_RESULT_FILE_H

#include <string>

#include <Eigen/Core>

#include "ostrel/core/estimate_quality.h"

namespace ostrel
{
struct CalibrationResult
{
  std::string parent_frame;
  std::string child_frame;
  Eigen::Matrix4f transform;  // child frame into parent frame
  EstimateSpread spread;
};

// The saved result, as YAML: frames, x y z, roll pitch yaw, quaternion, the
// matrix, the spread and a tf2 static_transform_publisher line for a launch file.
std::string FormatResult(const CalibrationResult& result);

// Replaces `path` with `content` in one step (temporary file beside it, then
// rename), so a reader never sees half a file. Empty on success, else why not.
std::string WriteFileAtomically(const std::string& path, const std::string& content);
}  // namespace ostrel

#endif  // OSTREL_CORE_RESULT_FILE_H
