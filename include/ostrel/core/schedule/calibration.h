#ifndef OSTREL_CORE_SCHEDULE_CALIBRATION_H
#define OSTREL_CORE_SCHEDULE_CALIBRATION_H

#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ostrel/core/config.h"
#include "ostrel/core/estimate_quality.h"
#include "ostrel/core/motion/motion_compensation.h"
#include "ostrel/core/refinement/guess_bound.h"
#include "ostrel/core/refinement/kept_scenes.h"
#include "ostrel/core/refinement/refinement.h"
#include "ostrel/core/registration/registration.h"
#include "ostrel/core/result/result_file.h"
#include "ostrel/core/schedule/averaging_window.h"
#include "ostrel/core/search/search.h"
#include "ostrel/core/verdict/verdict.h"

namespace ostrel
{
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
  // Counts 0-100: how the rig moved, and what was compensated for it.
  PairMotion motion;
  // With the mean of a drive whose time offset was not given: the offset
  // measured from the motion, or why the stamps' was kept (DescribeTimeOffset), to say once.
  std::string time_offset_note;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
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
  int count() const { return count_; }
  bool registering() const { return count_ < kRegisteredPairs; }
  // The running estimate: identity until the first registration, the mean from count 100 on.
  const Eigen::Matrix4f& estimate_T_parent_child() const { return estimate_T_parent_child_; }
  // The answer: from count 100 on the refined mean (the mean where the refinement did not settle).
  const Eigen::Matrix4f& final_T_parent_child() const { return final_T_parent_child_; }
  const std::optional<Refinement>& refinement() const { return refinement_; }
  // The scenes kept so far for the refinement at the mean (up to kMaxRefinementScenes).
  int scenes_kept() const { return static_cast<int>(scenes_.scenes().size()); }
  // The scenes as the refinement at the mean will register them (the other way round where the pairs are).
  const std::vector<ScenePair>& refined_scenes() const { return scenes_.refined(); }
  // The estimates of the averaging window, with what their registrations reported.
  const WindowEstimates& window() const { return window_.estimates(); }
  const Config& config() const { return config_; }
  // What the pairs so far showed about the inputs (sticky: one such pair taints the result).
  const PairFacts& facts() const { return facts_; }

  // How the rig moved over the averaged pairs, and the time (ms, the child's
  // stamps after the parent's plus Config::time_offset_ms, or the offset
  // measured from the drive) by which their child clouds were brought to the
  // parent's instant: none unless every one of them was.
  const MotionSummary& window_motion() const { return motion_.window(); }
  std::optional<double> time_offset_ms() const { return motion_.time_offset_ms(); }
  // From the mean of a drive on, when time_offset_ms was not given: what the averaged pairs showed of the offset.
  const std::optional<TimeOffsetFit>& time_offset_fit() const { return motion_.time_offset_fit(); }

  // Replaces the configured initial guess (before the first pair), e.g. by a search's result.
  void SeedWith(const Pose& guess) { config_.initial_guess = guess; }

private:
  // The schedule's own state: the count, the running estimate, the window and the answer.
  Config config_;
  int count_ = 0;
  Eigen::Matrix4f estimate_T_parent_child_ = Eigen::Matrix4f::Identity();
  AveragingWindow window_;
  PairFacts facts_;
  GuessBound guess_bound_;
  std::optional<Refinement> refinement_;
  Eigen::Matrix4f final_T_parent_child_ = Eigen::Matrix4f::Identity();
  bool said_cropped_ = false;
  bool said_without_cells_ = false;

  // The parts it drives, each with its own state.
  MotionCompensation motion_;
  KeptScenes scenes_;
  // The registrations' target and the verdict's scorer of the parent, built
  // again only when the parent's points change.
  KeptTarget kept_target_;
  KeptScorer kept_scorer_;

  // The steps of AddPair, in the schedule's order.
  void NoteFacts(const Cloud& parent, const Cloud& child);
  void WatchMotion(const Cloud::ConstPtr& parent, const Cloud& child, PairOutcome& outcome);
  // At the mean of a drive: the offset from the averaged pairs, unless it was given.
  void MeasureTimeOffset(PairOutcome& outcome);
  // Until the first estimate the child's place on the rig is the configured guess.
  Eigen::Matrix4f PlaceOfChild() const;
  bool Averaging() const { return count_ >= kFirstAveragedCount && count_ < kRegisteredPairs; }
  void SearchMounting(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, PairOutcome& outcome);
  void RegisterNext(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, const PairTimes& times,
                    PairOutcome& outcome);
  // One NDT run of the pair from the running estimate, its transform T_parent_child.
  Registration Register(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child);
  void NoteRegistration(const Cloud& parent, const Registration& registration, PairOutcome& outcome);
  void FormMean(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, PairOutcome& outcome);
  Verdict JudgeAnswer(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, const BoundedAnswer& bounded);
  // What each kept scene shows of the answer, on its first pair: a verdict on them all.
  std::vector<AlignmentEvidence> MeasureScenes(const AlignmentSettings& settings) const;
  void NoteThreadRefusal(PairOutcome& outcome) const;

public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
}  // namespace ostrel

#endif  // OSTREL_CORE_SCHEDULE_CALIBRATION_H
