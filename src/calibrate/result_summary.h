#ifndef OSTREL_CALIBRATE_RESULT_SUMMARY_H
#define OSTREL_CALIBRATE_RESULT_SUMMARY_H

#include <ostream>
#include <string>

#include "ostrel/core/result_file.h"
#include "ostrel/core/verdict.h"

namespace ostrel_calibrate
{
// Saves `result` as the node does, atomically; throws InputError when it cannot.
void SaveResult(const ostrel::CalibrationResult& result, const std::string& path);

// What was calibrated from how much, and how well the averaged estimates agree;
// the completion block that follows gives the pose and the verdict.
void WriteResultSummary(std::ostream& out, const ostrel::CalibrationResult& result, int pairs, double seconds);
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_RESULT_SUMMARY_H
