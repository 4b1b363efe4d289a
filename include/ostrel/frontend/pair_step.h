#ifndef OSTREL_FRONTEND_PAIR_STEP_H
#define OSTREL_FRONTEND_PAIR_STEP_H

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "ostrel/core/result/describe_result.h"
#include "ostrel/core/schedule/calibration.h"
#include "ostrel/core/schedule/frame_stack.h"
#include "ostrel/frontend/cloud_message.h"
#include "ostrel/frontend/console.h"
#include "ostrel/frontend/incoming_cloud.h"

namespace ostrel
{
// What one pair came to.
struct PairStepResult
{
  bool skipped = false;  // not calibrated with: `lines` says why; nothing else is set
  // The frames went onto the stack of accumulate_frames: nothing to report or
  // publish until it is complete; only `lines` may be set.
  bool held = false;
  UserLines lines;  // to show before the pair's report
  PairOutcome outcome;
  Cloud::ConstPtr parent;  // the pair as calibrated with, for the merged cloud
  Cloud::ConstPtr child;
  // What the merged cloud and a live transform carry: the estimate while pairs
  // are registered, from the completion block on the final answer (the refined
  // mean where the refinement settled), while the report goes on showing the mean.
  Eigen::Matrix4f answer = Eigen::Matrix4f::Identity();
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// The per-pair step every front end runs: convert and check the two messages,
// skip a pair that cannot be calibrated with, hand the rest to the calibration,
// and say what the search found on the first pair.
class PairStep
{
public:
  explicit PairStep(const Config& config);

  PairStepResult Add(const CloudMessage& parent, const CloudMessage& child);
  // The same for a pair already converted and checked (a PCD pair handed on again and again).
  PairStepResult AddClouds(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, const PairTimes& times = {});

  const Calibration& calibration() const { return calibration_; }
  const FrameStack& frame_stack() const { return frame_stack_; }

private:
  Calibration calibration_;
  FrameStack frame_stack_;

public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// The pair's conversion notes as lines to show, with the two clouds renamed to
// the frame names they are reported with (a name tf2 would refuse is replaced).
UserLines UseNotes(const PairNotes& notes, Cloud& parent, Cloud& child);

// The pair's report on the node's standard output, byte for byte the same in every front end.
void WriteReport(std::ostream& out, const PairStepResult& step);

// What the finished calibration says before its completion block: how well the
// averaged estimates agree, and a warning when they disagree too much to trust.
UserLines DescribeFinish(const CalibrationResult& result);

// Writes the result file at `path` (nothing when it is empty) and says where it went.
ResultLocation SaveResult(const std::string& path, const CalibrationResult& result);

// Why a front end that stops before the mean has no result, naming the last pair it reported.
std::string StoppedEarly(int pairs_done);

// How long a stop may wait for the registration in progress before the process ends in its middle.
constexpr std::chrono::milliseconds kStopGrace{1500};

// The completion block as lines of the user: warnings on FAIL, so that it cannot be missed.
UserLines CompletionLines(const CalibrationResult& result, const ResultLocation& location);

// The completion block again as a front end's last words, after a report that
// went on after it, with a line on how the report's transform relates to it.
UserLines FinalLines(const CalibrationResult& result, const ResultLocation& location);
}  // namespace ostrel

#endif  // OSTREL_FRONTEND_PAIR_STEP_H
