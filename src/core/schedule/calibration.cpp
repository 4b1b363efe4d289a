/*
 * Turns a stream of parent and child cloud pairs into one mounting of the child. Each early pair
 * is compensated for motion, offered as a scene and registered from the previous estimate, so
 * estimate_T_parent_child_ is carried from pair to pair. Once registration is over, the pair at
 * kRegisteredPairs forms the mean, which may be refined on the kept scenes, bounded and judged.
 * count_ drives these stages, so pairs must come in order through AddPair; those after the mean
 * only get the finished estimate back.
 */
#include "ostrel/core/schedule/calibration.h"

#include <limits>

#include "ostrel/core/motion/describe_motion.h"
#include "ostrel/core/registration/describe_registration.h"
#include "ostrel/core/schedule/describe_schedule.h"

namespace ostrel
{
Calibration::Calibration(const Config& config)
  : config_(config), guess_bound_(config), motion_(config), scenes_(config.voxel_size)
{
}

PairOutcome Calibration::AddPair(const Cloud::ConstPtr& in_parent, const Cloud::ConstPtr& in_child,
                                 const PairTimes& times)
{
  PairOutcome outcome;
  outcome.count = count_;
  // Compensation works on these handles, while the motion window further down takes its stamps
  // from the clouds as they came in.
  Cloud::ConstPtr parent = in_parent;
  Cloud::ConstPtr child = in_child;
  if (count_ <= kRegisteredPairs)
  {
    NoteFacts(*parent, *child);
    WatchMotion(parent, *child, outcome);
    // Comes before Compensate because an observable offset replaces the estimate that
    // PlaceOfChild() reads.
    if (count_ == kRegisteredPairs)
      MeasureTimeOffset(outcome);
    motion_.Compensate(times, PlaceOfChild(), outcome.motion, parent, child);
    scenes_.Consider(parent, child);
    if (Averaging())
      motion_.AddToWindow(outcome.motion, in_parent->header.stamp, in_child->header.stamp);
  }
  if (registering())
    RegisterNext(parent, child, times, outcome);
  else if (count_ == kRegisteredPairs)
    FormMean(parent, child, outcome);
  outcome.estimate_T_parent_child = estimate_T_parent_child_;
  NoteThreadRefusal(outcome);
  // Past the mean only the test against 100 matters; the count stops short of overflowing.
  if (count_ < std::numeric_limits<int>::max())
    ++count_;
  return outcome;
}

void Calibration::NoteFacts(const Cloud& parent, const Cloud& child)
{
  // Both facts stick: one pair with a shared frame or cloud marks the whole run, and later pairs
  // cannot clear it.
  const PairFacts pair = FactsOf(parent, child);
  facts_.same_frame = facts_.same_frame || pair.same_frame;
  facts_.same_cloud = facts_.same_cloud || pair.same_cloud;
}

void Calibration::WatchMotion(const Cloud::ConstPtr& parent, const Cloud& child, PairOutcome& outcome)
{
  outcome.motion = motion_.Track(parent, child);
}

// Without a fit nothing changes. A fit that is not observable still leaves its note, but the
// window and the estimate keep their values.
void Calibration::MeasureTimeOffset(PairOutcome& outcome)
{
  const std::optional<TimeOffsetFit>& fit = motion_.MeasureTimeOffset(outcome.motion, kAveragedEstimates);
  if (!fit)
    return;
  outcome.time_offset_note = DescribeTimeOffset(*fit, motion_.CompensatedLead());
  if (!fit->observable)
    return;
  // The window's spread is judged on the estimates as they are at the measured offset.
  window_.TakeAt(fit->estimates);
  // The last pair is brought to the parent's instant at the mounting the mean will be.
  estimate_T_parent_child_ = fit->mounting;
}

// The first pair is compensated before RegisterNext has set any estimate, so the configured guess
// has to stand in here as well.
Eigen::Matrix4f Calibration::PlaceOfChild() const
{
  return estimate_T_parent_child_ == Eigen::Matrix4f::Identity() ? PoseMatrix(config_.initial_guess)
                                                                 : estimate_T_parent_child_;
}

void Calibration::SearchMounting(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, PairOutcome& outcome)
{
  outcome.search = FindMounting(parent, child, config_, kept_scorer_);
  if (outcome.search->credible)
    SeedWith(outcome.search->pose);
}

void Calibration::RegisterNext(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, const PairTimes& times,
                               PairOutcome& outcome)
{
  // The search runs before the identity test so that a pose it has seeded is not replaced by the
  // configured guess; without a credible result, the configured guess is the start.
  if (count_ == 0 && config_.auto_guess)
    SearchMounting(parent, child, outcome);
  // Identity means no estimate yet, so the run starts from the configured guess.
  if (estimate_T_parent_child_ == Eigen::Matrix4f::Identity())
    estimate_T_parent_child_ = PoseMatrix(config_.initial_guess);
  outcome.registered = true;
  outcome.registration = Register(parent, child);
  // Enforce is given the estimate this registration started from, so it must run before that
  // estimate is overwritten.
  const std::string outside = guess_bound_.Enforce(outcome.registration, estimate_T_parent_child_, count_);
  if (!outside.empty())
    outcome.notes.push_back(outside);
  estimate_T_parent_child_ = outcome.registration.T_parent_child;
  NoteRegistration(*parent, outcome.registration, outcome);
  // Earlier pairs only improve the starting point for the next one; they enter neither the
  // averaging window nor the motion estimates.
  if (count_ < kFirstAveragedCount)
    return;
  window_.Add(estimate_T_parent_child_, outcome.registration);
  motion_.KeepEstimate(outcome.motion, estimate_T_parent_child_, times);
}

Registration Calibration::Register(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child)
{
  if (!scenes_.reversed())
  {
    Cloud::Ptr child_filtered(new Cloud);
    DownsampleCloud(child, *child_filtered, config_.voxel_size);
    return RegisterPair(parent, child_filtered, estimate_T_parent_child_, config_, kept_target_);
  }
  Cloud::Ptr parent_filtered(new Cloud);
  DownsampleCloud(parent, *parent_filtered, config_.voxel_size);
  Registration registration =
      RegisterPair(child, parent_filtered, estimate_T_parent_child_.inverse(), config_, kept_target_);
  // The explicit matrix finishes the inverse before the field it is read from is overwritten.
  registration.T_parent_child = Eigen::Matrix4f(registration.T_parent_child.inverse());
  return registration;
}

// Each note is given once per run, on the first pair that shows its condition; the two flags are
// independent, so one pair can raise both.
void Calibration::NoteRegistration(const Cloud& parent, const Registration& registration, PairOutcome& outcome)
{
  if (registration.target_cropped && !said_cropped_)
  {
    said_cropped_ = true;
    outcome.notes.push_back(DescribeCroppedParent(parent, config_.ndt_resolution));
  }
  if (registration.target_without_cells && !said_without_cells_)
  {
    said_without_cells_ = true;
    outcome.notes.push_back(DescribeParentWithoutCells(parent, config_.ndt_resolution));
  }
}

void Calibration::FormMean(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, PairOutcome& outcome)
{
  const std::optional<TimeOffsetFit>& fit = motion_.time_offset_fit();
  // An observable offset fit takes precedence over the window's mean, matching the estimates that
  // TakeAt put into the window for the spread.
  estimate_T_parent_child_ = fit && fit->observable ? fit->mounting : window_.Mean();
  outcome.mean_formed = true;
  CalibrationResult result;
  result.parent_frame = parent->header.frame_id;
  result.child_frame = child->header.frame_id;
  result.mean_T_parent_child = estimate_T_parent_child_;
  result.spread = MeasureSpread(window_.estimates());
  result.time_offset_ms = time_offset_ms();
  // These facts must be set before JudgeAnswer, which passes facts_ on to the verdict.
  facts_.spread_too_wide = !IsTrustworthy(result.spread);
  facts_.motion = motion_.window();
  // The kept scenes of a driving rig still hold what compensation left of the
  // motion, and a refinement on them slides along the way driven: the answer
  // of a drive stays the mean, judged as it is.
  if (!motion_.seen_moving())
    refinement_ = scenes_.Refine(estimate_T_parent_child_);
  // A refinement that did not converge leaves the mean as the candidate, but it is still handed to
  // the bound and kept in the result.
  const BoundedAnswer bounded = BoundAnswer(
      guess_bound_, refinement_ && refinement_->converged ? refinement_->T_parent_child : estimate_T_parent_child_,
      estimate_T_parent_child_, refinement_ ? &*refinement_ : nullptr);
  // Stored before judging, since JudgeAnswer and MeasureScenes read this member instead of taking
  // the pose as an argument.
  final_T_parent_child_ = bounded.T_parent_child;
  result.T_parent_child = final_T_parent_child_;
  result.refinement = refinement_;
  result.verdict = JudgeAnswer(parent, child, bounded);
  outcome.result = result;
}

// Scores the final pose on the current pair first, then lets the kept scenes, the search advice,
// the refinement and the bound amend that verdict in turn.
Verdict Calibration::JudgeAnswer(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child,
                                 const BoundedAnswer& bounded)
{
  const AlignmentSettings settings = SettingsFor(config_);
  const AlignmentScorer& scorer = kept_scorer_.For(parent, settings);
  Verdict verdict = JudgeAlignment(scorer.Measure(*child, final_T_parent_child_), settings, facts_);
  // Only a pair that leaves an axis free, of a rig that stood in several scenes, needs them measured.
  if (!verdict.reasons_if_pinned.empty() && scenes_kept() > 1)
    PinByScenes(MeasureScenes(settings), settings, verdict);
  // The search is advice for a fit that failed; it does nothing for a scene that leaves an axis free.
  AdviseSearch(facts_, config_, verdict);
  if (refinement_)
    AddRefinementToVerdict(*refinement_, verdict);
  AddBoundToVerdict(bounded, verdict);
  return verdict;
}

// Gives one measurement per kept scene, in scene order, all at the final pose. Each scene gets a
// scorer built on its own parent, so kept_scorer_ keeps the one JudgeAnswer is using.
std::vector<AlignmentEvidence> Calibration::MeasureScenes(const AlignmentSettings& settings) const
{
  std::vector<AlignmentEvidence> scenes;
  for (const ScenePair& kept : scenes_.scenes())
    scenes.push_back(AlignmentScorer(kept.parent, settings).Measure(*kept.child, final_T_parent_child_));
  return scenes;
}

// Called at the end of AddPair so that a refusal raised while this pair was being worked on is
// reported with it.
void Calibration::NoteThreadRefusal(PairOutcome& outcome) const
{
  const std::string refused = TakeThreadRefusalNote();
  if (!refused.empty())
    outcome.notes.push_back(refused);
}
}  // namespace ostrel
