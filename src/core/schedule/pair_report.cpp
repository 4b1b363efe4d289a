/*
 * Prints one pair's outcome: its count, the registration summary if there was one, then the
 * transform.
 */
#include "ostrel/core/schedule/pair_report.h"

#include "ostrel/core/result/report.h"

namespace ostrel
{
void WritePairReport(std::ostream& out, const PairOutcome& outcome, const std::string& parent_frame,
                     const std::string& child_frame)
{
  out << outcome.count << std::endl;
  // A pair that was not registered has no scores to show, yet its estimate is still printed.
  if (outcome.registered)
    WriteRegistrationSummary(out, outcome.registration.converged, outcome.registration.fitness_score,
                             outcome.registration.probability, parent_frame, child_frame);
  WriteTransformReport(out, outcome.estimate_T_parent_child, parent_frame, child_frame);
}
}  // namespace ostrel
