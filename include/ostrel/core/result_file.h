#ifndef OSTREL_CORE_RESULT_FILE_H
#define OSTREL_CORE_RESULT_FILE_H

#include <string>

#include <Eigen/Core>

#include "ostrel/core/estimate_quality.h"
#include "ostrel/core/verdict.h"

namespace ostrel
{
struct CalibrationResult
{
  std::string parent_frame;
  std::string child_frame;
  Eigen::Matrix4f transform;  // child frame into parent frame
  EstimateSpread spread;
  Verdict verdict;
};

// The saved result, as YAML: frames, x y z, roll pitch yaw (|pitch| <= 90 deg),
// quaternion, the matrix, the spread (trustworthy only when the verdict
// passes), the verdict with its reasons and evidence, and a launch file line
// that runs the package's static_transform_publisher.
std::string FormatResult(const CalibrationResult& result);

// `text` as a double-quoted YAML string.
std::string YamlString(const std::string& text);

// Replaces `path` with `content` in one step (temporary file beside it, then
// rename), so a reader never sees half a file. Empty on success, else why not.
std::string WriteFileAtomically(const std::string& path, const std::string& content);
}  // namespace ostrel

#endif  // OSTREL_CORE_RESULT_FILE_H
