#ifndef OSTREL_CORE_SCHEDULE_PAIR_REPORT_H
#define OSTREL_CORE_SCHEDULE_PAIR_REPORT_H

#include <ostream>
#include <string>

#include "ostrel/core/schedule/calibration.h"

namespace ostrel
{
// One pair's whole report, as every front end prints it: the count, the NDT
// summary when the pair was registered, then the transform report.
void WritePairReport(std::ostream& out, const PairOutcome& outcome, const std::string& parent_frame,
                     const std::string& child_frame);
}  // namespace ostrel

#endif  // OSTREL_CORE_SCHEDULE_PAIR_REPORT_H
