#ifndef OSTREL_CORE_REPORT_H
#define OSTREL_CORE_REPORT_H

#include <ostream>
#include <string>

#include <Eigen/Core>

namespace ostrel
{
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

#endif  // OSTREL_CORE_REPORT_H
