#include "ostrel/core/schedule/calibration.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "ostrel/core/result/report.h"
#include "ostrel/core/registration/worker_pool.h"

namespace ostrel
{
namespace
{
// "parent cloud (frame 'top') <before> ndt_resolution 1 m <after>".
std::string ParentGridNote(const Cloud& parent, const char* before, double ndt_resolution, const char* after)
{
  std::ostringstream note;
  note << "parent cloud (frame '" << PrintableText(parent.header.frame_id) << "') " << before << " ndt_resolution "
       << ndt_resolution << " m " << after;
  return note.str();
}

// Mean of a cloud's finite point times (s from its stamp); 0 without any.
double MeanTime(const PointTimes& times)
{
  double sum = 0.0;
  std::size_t counted = 0;
  for (const float time : times)
    if (std::isfinite(time))
    {
      sum += time;
      ++counted;
    }
  return counted > 0 ? sum / static_cast<double>(counted) : 0.0;
}
}  // namespace

Calibration::Calibration(const Config& config)
  : config_(config), guess_bound_(config), ego_motion_(config.ndt_threads)
{
}

PairOutcome Calibration::AddPair(const Cloud::ConstPtr& in_parent, const Cloud::ConstPtr& in_child,
                                 const PairTimes& times)
{
  PairOutcome outcome;
  outcome.count = calibrate_count;
  Cloud::ConstPtr parent = in_parent;
  Cloud::ConstPtr child = in_child;
  if (calibrate_count <= kRegisteredPairs)
  {
    NoteFacts(*parent, *child);
    NoteMotion(parent, *child, outcome);
    if (calibrate_count == kRegisteredPairs)
      MeasureTimeOffset(outcome);
    Compensate(times, outcome, parent, child);
    if (calibrate_count == 0)
      reversed_ = ChildSamplesMore(parent, child, config_.voxel_size);
    if (scenes_.Consider(*parent, *child) && reversed_)
      reversed_scenes_.Consider(*child, *parent);
    if (calibrate_count >= kFirstAveragedCount && calibrate_count < kRegisteredPairs)
      AddToSummary(window_motion_, outcome.motion, in_parent->header.stamp, in_child->header.stamp,
                   outcome.offset_compensated, outcome.deskewed);
  }
  if (registering())
  {
    if (calibrate_count == 0 && config_.auto_guess)
    {
      outcome.search = FindMounting(parent, child, config_, kept_scorer_);
      if (outcome.search->credible)
        SeedWith(outcome.search->pose);
    }
    // Identity means no estimate yet, so the run starts from the configured guess.
    if (estimate_T_parent_child_ == Eigen::Matrix4f::Identity())
      estimate_T_parent_child_ = PoseMatrix(config_.initial_guess);
    outcome.registered = true;
    outcome.registration = Register(parent, child);
    const std::string outside = guess_bound_.Enforce(outcome.registration, estimate_T_parent_child_, calibrate_count);
    if (!outside.empty())
      outcome.notes.push_back(outside);
    estimate_T_parent_child_ = outcome.registration.T_parent_child;
    if (outcome.registration.target_cropped && !said_cropped_)
    {
      said_cropped_ = true;
      outcome.notes.push_back(ParentGridNote(*parent, "spans more cells of", config_.ndt_resolution,
                                             "than an NDT grid can index: it is registered against only around "
                                             "the child. A larger ndt_resolution keeps all of it"));
    }
    if (outcome.registration.target_without_cells && !said_without_cells_)
    {
      said_without_cells_ = true;
      outcome.notes.push_back(ParentGridNote(*parent, "has no cell of", config_.ndt_resolution,
                                             "with enough points for NDT: such a pair is not registered and the "
                                             "estimate stays where it was. A larger ndt_resolution, or a denser "
                                             "parent, helps"));
    }
    if (calibrate_count >= kFirstAveragedCount)
    {
      window_sum_ += estimate_T_parent_child_;
      window_estimates_.push_back(
          {estimate_T_parent_child_, outcome.registration.converged, outcome.registration.fitness_score});
      if (outcome.offset_compensated)
        compensated_window_.push_back({estimate_T_parent_child_, *outcome.motion,
                                       CompensationLead(outcome),
                                       outcome.deskewed ? MeanTime(times.parent) : 0.0,
                                       outcome.deskewed ? MeanTime(times.child) : 0.0});
    }
  }
  else if (calibrate_count == kRegisteredPairs)
    FormMean(parent, child, outcome);
  outcome.estimate_T_parent_child = estimate_T_parent_child_;
  const std::string refused = TakeThreadRefusalNote();
  if (!refused.empty())
    outcome.notes.push_back(refused);
  // Past the mean only the test against 100 matters; the count stops short of overflowing.
  if (calibrate_count < std::numeric_limits<int>::max())
    ++calibrate_count;
  return outcome;
}

void Calibration::FormMean(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, PairOutcome& outcome)
{
  estimate_T_parent_child_ = time_offset_fit_ && time_offset_fit_->observable
                       ? time_offset_fit_->mounting
                       : window_sum_ / static_cast<float>(kAveragedEstimates);
  outcome.mean_formed = true;
  CalibrationResult result;
  result.parent_frame = parent->header.frame_id;
  result.child_frame = child->header.frame_id;
  result.mean_T_parent_child = estimate_T_parent_child_;
  result.spread = MeasureSpread(window_estimates_);
  result.time_offset_ms = time_offset_ms();
  facts_.spread_too_wide = !IsTrustworthy(result.spread);
  facts_.motion = window_motion_;
  // The kept scenes of a driving rig still hold what compensation left of the
  // motion, and a refinement on them slides along the way driven: the answer
  // of a drive stays the mean, judged as it is.
  // Registered the other way round, it is refined that way too: on the denser
  // sensor's surfaces, as it would be with the two named the other way.
  if (!seen_moving_)
    refinement_ = reversed_ ? RefineReversed(reversed_scenes_.scenes(), scenes_.scenes(), estimate_T_parent_child_)
                            : Refine(scenes_.scenes(), estimate_T_parent_child_);
  const BoundedAnswer bounded =
      BoundAnswer(guess_bound_, refinement_ && refinement_->converged ? refinement_->T_parent_child : estimate_T_parent_child_,
                  estimate_T_parent_child_, refinement_ ? &*refinement_ : nullptr);
  final_T_parent_child_ = bounded.T_parent_child;
  result.T_parent_child = final_T_parent_child_;
  result.refinement = refinement_;
  const AlignmentSettings settings = SettingsFor(config_);
  const AlignmentScorer& scorer = kept_scorer_.For(parent, settings);
  result.verdict = JudgeAlignment(scorer.Measure(*child, final_T_parent_child_), settings, facts_);
  // Only a pair that leaves an axis free, of a rig that stood in several scenes, needs them measured.
  if (!result.verdict.reasons_if_pinned.empty() && scenes_kept() > 1)
    PinByScenes(MeasureScenes(settings), settings, result.verdict);
  // The search is advice for a fit that failed; it does nothing for a scene that leaves an axis free.
  AdviseSearch(facts_, config_, result.verdict);
  if (refinement_)
    AddRefinementToVerdict(*refinement_, result.verdict);
  AddBoundToVerdict(bounded, result.verdict);
  outcome.result = result;
}

std::vector<AlignmentEvidence> Calibration::MeasureScenes(const AlignmentSettings& settings) const
{
  std::vector<AlignmentEvidence> scenes;
  for (const ScenePair& kept : scenes_.scenes())
    scenes.push_back(AlignmentScorer(kept.parent, settings).Measure(*kept.child, final_T_parent_child_));
  return scenes;
}

Registration Calibration::Register(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child)
{
  if (!reversed_)
  {
    Cloud::Ptr child_filtered(new Cloud);
    DownsampleCloud(child, *child_filtered, config_.voxel_size);
    return RegisterPair(parent, child_filtered, estimate_T_parent_child_, config_, kept_target_);
  }
  Cloud::Ptr parent_filtered(new Cloud);
  DownsampleCloud(parent, *parent_filtered, config_.voxel_size);
  Registration registration = RegisterPair(child, parent_filtered, estimate_T_parent_child_.inverse(), config_, kept_target_);
  registration.T_parent_child = Eigen::Matrix4f(registration.T_parent_child.inverse());
  return registration;
}

void Calibration::NoteMotion(const Cloud::ConstPtr& parent, const Cloud& child, PairOutcome& outcome)
{
  const std::optional<RigMotion> measured = ego_motion_.Track(parent);
  const std::optional<RigMotion>& steady = ego_motion_.steady();
  outcome.motion = measured ? steady : std::nullopt;
  outcome.stamp_offset = (static_cast<double>(child.header.stamp) - static_cast<double>(parent->header.stamp)) * 1e-6;
  const bool moved_alike = measured && IsMoving(*measured) && steady && Agree(*measured, *steady);
  moving_in_a_row_ = moved_alike ? moving_in_a_row_ + 1 : 0;
  const bool seen_before = seen_moving_;
  seen_moving_ = seen_moving_ || moving_in_a_row_ >= kMovingPairsInARow;
  // Once the rig was seen driving, a pair whose own measurement went astray is taken at the steady motion.
  if (seen_moving_ && !outcome.motion && steady)
    outcome.motion = steady;
  outcome.moving = seen_moving_ && outcome.motion && IsMoving(*outcome.motion);
  outcome.first_seen_moving = outcome.moving && !seen_before;
}

void Calibration::Compensate(const PairTimes& times, PairOutcome& outcome, Cloud::ConstPtr& parent,
                             Cloud::ConstPtr& child) const
{
  // A still rig's pair is used as it came, to the bit.
  if (!outcome.moving)
    return;
  const RigMotion& motion = *outcome.motion;
  const bool timed = times.parent.size() == parent->size() && times.child.size() == child->size();
  if (timed)
  {
    Cloud::Ptr deskewed(new Cloud(*parent));
    MoveToInstant(*deskewed, times.parent, 0.0, motion, Eigen::Matrix4f::Identity());
    parent = deskewed;
  }
  // Until the first estimate the child's place on the rig is the configured guess.
  const Eigen::Matrix4f T_parent_child =
      estimate_T_parent_child_ == Eigen::Matrix4f::Identity() ? PoseMatrix(config_.initial_guess) : estimate_T_parent_child_;
  Cloud::Ptr moved(new Cloud(*child));
  const double lead = CompensationLead(outcome);
  MoveToInstant(*moved, timed ? times.child : PointTimes(), lead, motion, T_parent_child);
  child = moved;
  outcome.offset_compensated = true;
  outcome.deskewed = timed;
}

double Calibration::CompensationLead(const PairOutcome& outcome) const
{
  return outcome.stamp_offset + config_.time_offset_ms / 1000.0 + window_motion_.measured_correction;
}

std::optional<double> Calibration::time_offset_ms() const
{
  const MotionSummary& motion = window_motion_;
  if (motion.offset_pairs == 0 || motion.offset_compensated_pairs != motion.offset_pairs)
    return std::nullopt;
  return 1000.0 * (motion.stamp_offset + motion.measured_correction) + config_.time_offset_ms;
}

void Calibration::MeasureTimeOffset(PairOutcome& outcome)
{
  // Only a drive whose every averaged pair was compensated shows the offset; a still rig pays nothing.
  const bool all_compensated = static_cast<int>(compensated_window_.size()) == kAveragedEstimates;
  if (config_.time_offset_given || !seen_moving_ || !all_compensated || !outcome.motion)
    return;
  const double compensated = window_motion_.stamp_offset + config_.time_offset_ms / 1000.0;
  time_offset_fit_ = FitTimeOffset(compensated_window_, *outcome.motion);
  outcome.time_offset_note = DescribeTimeOffset(*time_offset_fit_, compensated);
  if (!time_offset_fit_->observable)
    return;
  window_motion_.measured_correction = time_offset_fit_->lead - compensated;
  // The window's spread is judged on the estimates as they are at the measured offset.
  for (std::size_t i = 0; i < window_estimates_.size(); ++i)
    window_estimates_[i].T_parent_child = time_offset_fit_->estimates[i];
  // The last pair is brought to the parent's instant at the mounting the mean will be.
  estimate_T_parent_child_ = time_offset_fit_->mounting;
}

void Calibration::NoteFacts(const Cloud& parent, const Cloud& child)
{
  const PairFacts pair = FactsOf(parent, child);
  facts_.same_frame = facts_.same_frame || pair.same_frame;
  facts_.same_cloud = facts_.same_cloud || pair.same_cloud;
}
}  // namespace ostrel
