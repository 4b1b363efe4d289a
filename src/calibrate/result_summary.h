#ifndef OSTREL_CALIBRATE_RESULT_SUMMARY_H
#define OSTREL_CALIBRATE_RESULT_SUMMARY_H

#include <ostream>
#include <string>

#include "ostrel/core/result_file.h"

namespace ostrel_calibrate
{
// Saves `result` as the node does, atomically; throws InputError when it cannot.
void SaveResult(const ostrel::CalibrationResult& result, const std::string& path);

// The result in a few lines for a person: pose in m and degrees, the spread, where it was saved.
void WriteResultSummary(std::ostream& out, const ostrel::CalibrationResult& result, const std::string& path,
                        int pairs, double seconds);
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_RESULT_SUMMARY_H
