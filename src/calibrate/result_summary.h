#ifndef OSTREL_CALIBRATE_RESULT_SUMMARY_H
#define OSTREL_CALIBRATE_RESULT_SUMMARY_H

#include <ostream>
#include <string>

#include "ostrel/core/result/result_file.h"
#include "ostrel/core/verdict/verdict.h"

namespace ostrel_calibrate
{
// What was calibrated from how much; the lines that follow say how well the
// averaged estimates agree, then the completion block gives the pose and the verdict.
void WriteResultSummary(std::ostream& out, const ostrel::CalibrationResult& result, int pairs, double seconds);
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_RESULT_SUMMARY_H
