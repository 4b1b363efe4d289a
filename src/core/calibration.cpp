#include "ostrel/core/calibration.h"

#include <limits>
#include <sstream>

#include "ostrel/core/report.h"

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
}  // namespace

Calibration::Calibration(const Config& config) : config_(config)
{
}

PairOutcome Calibration::AddPair(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child)
{
  PairOutcome outcome;
  outcome.count = calibrate_count;
  if (calibrate_count <= kRegisteredPairs)
  {
    NoteFacts(*parent, *child);
    scenes_.Consider(*parent, *child);
  }
  if (registering())
  {
    if (calibrate_count == 0)
      reversed_ = ChildSamplesMore(parent, child, config_.voxel_size);
    if (calibrate_count == 0 && config_.auto_guess)
    {
      outcome.search = FindMounting(parent, child, config_);
      if (outcome.search->credible)
        SeedWith(outcome.search->pose);
    }
    // Identity means no estimate yet, so the run starts from the configured guess.
    if (T_parent_child_ == Eigen::Matrix4f::Identity())
      T_parent_child_ = PoseMatrix(config_.initial_guess);
    outcome.registered = true;
    outcome.registration = Register(parent, child);
    T_parent_child_ = outcome.registration.transform;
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
      window_sum_ += T_parent_child_;
      window_estimates_.push_back(
          {T_parent_child_, outcome.registration.converged, outcome.registration.fitness_score});
    }
  }
  else if (calibrate_count == kRegisteredPairs)
    FormMean(parent, child, outcome);
  outcome.T_parent_child = T_parent_child_;
  // Past the mean only the test against 100 matters; the count stops short of overflowing.
  if (calibrate_count < std::numeric_limits<int>::max())
    ++calibrate_count;
  return outcome;
}

void Calibration::FormMean(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, PairOutcome& outcome)
{
  T_parent_child_ = window_sum_ / static_cast<float>(kAveragedEstimates);
  outcome.mean_formed = true;
  CalibrationResult result;
  result.parent_frame = parent->header.frame_id;
  result.child_frame = child->header.frame_id;
  result.mean = T_parent_child_;
  result.spread = MeasureSpread(window_estimates_);
  facts_.spread_too_wide = !IsTrustworthy(result.spread);
  refinement_ = Refine(scenes_.scenes(), T_parent_child_);
  final_transform_ = refinement_->converged ? refinement_->transform : T_parent_child_;
  result.transform = final_transform_;
  result.refinement = refinement_;
  outcome.refinement = refinement_;
  const AlignmentSettings settings = SettingsFor(config_);
  const AlignmentScorer scorer(parent, settings);
  result.verdict = JudgeAlignment(scorer.Measure(*child, final_transform_), settings, facts_);
  AddRefinementToVerdict(*refinement_, result.verdict);
  AdviseSearch(result.verdict);
  outcome.verdict = result.verdict;
  outcome.result = result;
}

void Calibration::AdviseSearch(Verdict& verdict) const
{
  // Two inputs of one sensor are not helped by any start; a search that ran already was not enough.
  if (verdict.pass || facts_.same_frame || facts_.same_cloud || config_.auto_guess)
    return;
  const Pose& guess = config_.initial_guess;
  const bool no_guess = guess.x == 0.0 && guess.y == 0.0 && guess.z == 0.0 && guess.roll == 0.0 &&
                        guess.pitch == 0.0 && guess.yaw == 0.0;
  verdict.advice = (no_guess ? std::string("no initial guess was given (x ... yaw all 0): let the mounting be "
                                           "searched for with auto_guess:=true (--auto-guess offline), or give a "
                                           "rough guess; ")
                             : std::string("let the mounting be searched for with auto_guess:=true (--auto-guess "
                                           "offline), or ")) +
                   verdict.advice;
}

Registration Calibration::Register(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child) const
{
  if (!reversed_)
  {
    Cloud::Ptr child_filtered(new Cloud);
    DownsampleCloud(child, *child_filtered, config_.voxel_size);
    return RegisterPair(parent, child_filtered, T_parent_child_, config_);
  }
  Cloud::Ptr parent_filtered(new Cloud);
  DownsampleCloud(parent, *parent_filtered, config_.voxel_size);
  Registration registration = RegisterPair(child, parent_filtered, T_parent_child_.inverse(), config_);
  registration.transform = Eigen::Matrix4f(registration.transform.inverse());
  return registration;
}

void Calibration::NoteFacts(const Cloud& parent, const Cloud& child)
{
  const PairFacts pair = FactsOf(parent, child);
  facts_.same_frame = facts_.same_frame || pair.same_frame;
  facts_.same_cloud = facts_.same_cloud || pair.same_cloud;
}
}  // namespace ostrel
