#ifndef OSTREL_CALIBRATE_CHAIN_H
#define OSTREL_CALIBRATE_CHAIN_H

#include <iostream>
#include <ostream>
#include <vector>

#include "options.h"
#include "ostrel/core/result/describe_result.h"
#include "ostrel/core/result/result_file.h"
#include "pair_feed.h"
#include "progress.h"

namespace ostrel_calibrate
{
constexpr int kExitDone = 0;
constexpr int kExitInputError = 1;  // usage errors too: either way the command could not run
constexpr int kExitVerdictFailed = 2;

// One calibration schedule run to its mean, on the inputs `options` name.
struct ChainRun
{
  ostrel::CalibrationResult result;
  int pairs = 0;
  double seconds = 0.0;
  // The pair the mean was judged on.
  ostrel::Cloud::ConstPtr parent;
  ostrel::Cloud::ConstPtr child;
  // A pair of each scene the rig stood in, in the order given: the pair above alone where it stood in one.
  std::vector<SceneClouds> scenes;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Feeds the parent and child of `options` (PCD files or a bag) through one
// schedule, its report on `report` and its progress and lines on `log`: a bar
// where `log` is standard error and that is a terminal, else a line every tenth.
// Throws InputError when the input ends before the mean is formed.
// `later` is the work the run does after this schedule, for the progress's time left;
// with `rig`, the schedule is child `child` of a rig whose children go side by side.
ChainRun RunChain(const Options& options, std::ostream& report, std::ostream& log = std::cerr,
                  const LaterWork& later = LaterWork(), RigProgress* rig = nullptr, int child = 0);

// What a finished calibration shows on standard error: what it came from,
// the spread, and the completion block. False when standard error cannot be written.
bool ShowResult(const ChainRun& run, const ostrel::ResultLocation& location);
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_CHAIN_H
