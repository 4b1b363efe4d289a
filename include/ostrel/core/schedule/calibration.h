#ifndef OSTREL_CORE_SCHEDULE_CALIBRATION_H
#define OSTREL_CORE_SCHEDULE_CALIBRATION_H

#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ostrel/core/config.h"
#include "ostrel/core/motion/ego_motion.h"
#include "ostrel/core/estimate_quality.h"
#include "ostrel/core/refinement/guess_bound.h"
#include "ostrel/core/refinement/refinement.h"
#include "ostrel/core/registration/registration.h"
#include "ostrel/core/result/result_file.h"
#include "ostrel/core/search/search.h"
#include "ostrel/core/motion/time_offset.h"
#include "ostrel/core/verdict/verdict.h"

namespace ostrel
{
// Pairs below this count are registered; from kFirstAveragedCount on their
// estimates are averaged, and at kRegisteredPairs the mean is formed.
constexpr int kRegisteredPairs = 100;
constexpr int kFirstAveragedCount = 51;
constexpr int kAveragedEstimates = kRegisteredPairs - kFirstAveragedCount;

// What the schedule did with one pair.
struct PairOutcome
{
  int count = 0;            // the pair's count, from 0
  bool registered = false;  // counts 0-99: `registration` holds the NDT run
  Registration registration;
  // The running estimate after this pair: up to count 99 this pair's
  // registration, from count 100 on the mean of the window, which the per-pair
  // report prints. It is not the answer: that is result->T_parent_child
  // (Calibration::final_T_parent_child()), the mean refined and bounded.
  Eigen::Matrix4f estimate_T_parent_child = Eigen::Matrix4f::Identity();
  bool mean_formed = false;  // this pair (count 100) formed the mean of the window
  // The first pair with auto_guess on: where the search put the child. When it
  // is not credible the schedule went on from the configured guess.
  std::optional<SearchResult> search;
  // With the mean: the finished calibration (frames, the answer and the mean,
  // the spread of the window, the refinement from the mean on the scenes kept,
  // and the verdict on the answer judged on this pair's clouds), the same for
  // every front end to print and save.
  std::optional<CalibrationResult> result;
  // What the front end must say (a WARN each, "[ostrel] " before it), each said once a calibration.
  std::vector<std::string> notes;
  // Counts 1-100: how the parent moved since the previous pair, as the tracker's
  // steady motion (EgoMotionTracker::steady); none when the stamp did not
  // advance or nothing was measured yet, or, before the rig was seen driving,
  // when this pair's registration failed.
  std::optional<RigMotion> motion;
  double stamp_offset = 0.0;       // s, the child's stamp minus the parent's
  bool moving = false;             // this pair and the kMovingPairsInARow - 1 before it showed the rig moving
  bool first_seen_moving = false;  // the first such pair: say so once (DescribeMotion)
  bool offset_compensated = false;  // the child was brought to the parent's instant
  bool deskewed = false;            // and both sweeps to their stamps, with their point times
  // With the mean of a drive whose time offset was not given: the offset
  // measured from the motion, or why the stamps' was kept (DescribeTimeOffset), to say once.
  std::string time_offset_note;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Per-point times of both clouds of a pair (ego_motion.h), where the clouds carry them.
struct PairTimes
{
  PointTimes parent;
  PointTimes child;
};

// The calibration schedule, the same for every front end: counts 0-99 are
// registered, each from the previous estimate (the first from the initial
// guess, or from the search's pose when auto_guess finds a credible one), the
// estimates of counts 51-99 are summed, at count 100 the sum becomes their
// element-wise mean, which is applied from then on. The mean is then refined
// on the kept pairs of every scene the rig stood in (a pair of each, up to
// kMaxRefinementScenes), and the refined answer is what the verdict judges.
// Up to count 100 the parent's clouds are also registered to each other,
// coarsely, to see whether the rig moves: while it does, each pair is moved to
// the parent's instant, and the verdict fails a result the motion could have shifted.
class Calibration
{
public:
  explicit Calibration(const Config& config);

  // Handles one pair of clouds, both with at least one finite point while
  // registering. The child is thinned here; both clouds are only read. While
  // the rig moves, the pair is first brought to the parent's stamp: the child
  // by the ego-motion over the time between the stamps, and with `times`
  // (one per point, in each cloud's order) every point from its own instant.
  PairOutcome AddPair(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, const PairTimes& times = {});

  // The count the next pair will get.
  int count() const { return calibrate_count; }
  bool registering() const { return calibrate_count < kRegisteredPairs; }
  // The running estimate: identity until the first registration, the mean from count 100 on.
  const Eigen::Matrix4f& estimate_T_parent_child() const { return estimate_T_parent_child_; }
  // The answer: from count 100 on the refined mean (the mean where the refinement did not settle).
  const Eigen::Matrix4f& final_T_parent_child() const { return final_T_parent_child_; }
  const std::optional<Refinement>& refinement() const { return refinement_; }
  // The scenes kept so far for the refinement at the mean (up to kMaxRefinementScenes).
  int scenes_kept() const { return static_cast<int>(scenes_.scenes().size()); }
  // The scenes as the refinement at the mean will register them (the other way round where the pairs are).
  const std::vector<ScenePair>& refined_scenes() const
  {
    return reversed_ ? reversed_scenes_.scenes() : scenes_.scenes();
  }
  // The estimates of the averaging window, with what their registrations reported.
  const WindowEstimates& window() const { return window_estimates_; }
  const Config& config() const { return config_; }
  // What the pairs so far showed about the inputs (sticky: one such pair taints the result).
  const PairFacts& facts() const { return facts_; }

  // How the rig moved over the averaged pairs, and the time (ms, the child's
  // stamps after the parent's plus Config::time_offset_ms, or the offset
  // measured from the drive) by which their child clouds were brought to the
  // parent's instant: none unless every one of them was.
  const MotionSummary& window_motion() const { return window_motion_; }
  std::optional<double> time_offset_ms() const;
  // From the mean of a drive on, when time_offset_ms was not given: what the averaged pairs showed of the offset.
  const std::optional<TimeOffsetFit>& time_offset_fit() const { return time_offset_fit_; }

  // Replaces the configured initial guess (before the first pair), e.g. by a search's result.
  void SeedWith(const Pose& guess) { config_.initial_guess = guess; }

private:
  Config config_;
  int calibrate_count = 0;
  Eigen::Matrix4f estimate_T_parent_child_ = Eigen::Matrix4f::Identity();
  Eigen::Matrix4f window_sum_ = Eigen::Matrix4f::Zero();  // of the window's estimates, until the mean is formed
  WindowEstimates window_estimates_;
  PairFacts facts_;
  SceneKeeper scenes_;  // pairs of the scenes the rig stood in, for the refinement
  SceneKeeper reversed_scenes_;  // the same pairs the other way round, when they are registered so
  std::optional<Refinement> refinement_;
  GuessBound guess_bound_;
  Eigen::Matrix4f final_T_parent_child_ = Eigen::Matrix4f::Identity();
  bool said_cropped_ = false;
  bool said_without_cells_ = false;

  // The child samples much more of the scene than the parent: each pair is
  // registered the other way round and the result turned back (decided on the first pair).
  bool reversed_ = false;

  // The registrations' target and the verdict's scorer of the parent, built
  // again only when the parent's points change.
  KeptTarget kept_target_;
  KeptScorer kept_scorer_;

  EgoMotionTracker ego_motion_;
  MotionSummary window_motion_;  // over the pairs whose estimates are averaged
  CompensatedPairs compensated_window_;  // the averaged pairs, while each was compensated
  std::optional<TimeOffsetFit> time_offset_fit_;
  bool seen_moving_ = false;
  int moving_in_a_row_ = 0;  // consecutive pairs up to this one in which the rig moved alike

  void NoteFacts(const Cloud& parent, const Cloud& child);
  void NoteMotion(const Cloud::ConstPtr& parent, const Cloud& child, PairOutcome& outcome);
  void Compensate(const PairTimes& times, PairOutcome& outcome, Cloud::ConstPtr& parent, Cloud::ConstPtr& child) const;
  double CompensationLead(const PairOutcome& outcome) const;
  // At the mean of a drive: the offset from the averaged pairs, unless it was given.
  void MeasureTimeOffset(PairOutcome& outcome);
  // One NDT run of the pair from the current estimate, its transform T_parent_child.
  // What each kept scene shows of the answer, on its first pair: a verdict on them all.
  std::vector<AlignmentEvidence> MeasureScenes(const AlignmentSettings& settings) const;
  Registration Register(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child);
  void FormMean(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, PairOutcome& outcome);

public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
}  // namespace ostrel

#endif  // OSTREL_CORE_SCHEDULE_CALIBRATION_H
