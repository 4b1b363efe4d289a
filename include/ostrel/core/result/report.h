#ifndef OSTREL_CORE_RESULT_REPORT_H
#define OSTREL_CORE_RESULT_REPORT_H

#include <ostream>
#include <string>

#include <Eigen/Core>

namespace ostrel
{
// The names a front end gives frames that come without one.
constexpr char kDefaultParentFrame[] = "lidar_parent";
constexpr char kDefaultChildFrame[] = "lidar_child";

// `text` safe to print on a terminal or in a log: every control character
// (and DEL) shown as \xNN; anything else as it is.
std::string PrintableText(const std::string& text);

// A frame name tf2 and a terminal take: `name` itself, or `fallback` for an
// empty one, or `name` with every control character replaced by '_'.
std::string UsableFrameName(const std::string& name, const std::string& fallback);

// `word` as one shell word: itself when it is a plain ROS name, else single-quoted.
// POSIX shells and roslaunch's `args` (split like a shell) read it back the same.
std::string ShellWord(const std::string& word);

// Pieces of the per-pair calibration report, written with the stream's
// formatting as it is (precision 6, general notation, bools as digits).

// "Normal Distributions Transform converged:..." and "transformation from ...".
void WriteRegistrationSummary(std::ostream& out, bool converged, double fitness_score, double probability,
                              const std::string& parent_frame, const std::string& child_frame);

// The static_transform_publisher command that reproduces `transform`, then the
// matrix itself, ending with the empty line that closes a pair's report.
void WriteTransformReport(std::ostream& out, const Eigen::Matrix4f& transform, const std::string& parent_frame,
                          const std::string& child_frame);
}  // namespace ostrel

#endif  // OSTREL_CORE_RESULT_REPORT_H
