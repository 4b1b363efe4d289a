#include "ostrel/core/calibration.h"

#include <limits>

namespace ostrel
{
Calibration::Calibration(const Config& config) : config_(config), ego_motion_(config.ndt_threads)
{
}

PairOutcome Calibration::AddPair(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child)
{
  PairOutcome outcome;
  outcome.count = calibrate_count;
  if (calibrate_count <= kRegisteredPairs)
  {
    NoteFacts(*parent, *child);
    NoteMotion(parent, *child, outcome);
  }
  if (registering())
  {
    Cloud::Ptr child_filtered(new Cloud);
    DownsampleCloud(child, *child_filtered, config_.voxel_size);
    if (calibrate_count == 0 && config_.auto_guess)
    {
      outcome.search = FindMounting(parent, child, config_);
      if (outcome.search->credible)
        SeedWith(outcome.search->pose);
    }
    // Identity means no estimate yet, so the run starts from the configured guess.
    if (current_guess_ == Eigen::Matrix4f::Identity())
      current_guess_ = PoseMatrix(config_.initial_guess);
    outcome.registered = true;
    outcome.registration = RegisterPair(parent, child_filtered, current_guess_, config_);
    current_guess_ = outcome.registration.transform;
    if (calibrate_count >= kFirstAveragedCount)
    {
      averaged_matrix += current_guess_;
      window_estimates_.push_back(
          {current_guess_, outcome.registration.converged, outcome.registration.fitness_score});
    }
  }
  else if (calibrate_count == kRegisteredPairs)
  {
    averaged_matrix /= static_cast<float>(kAveragedEstimates);
    current_guess_ = averaged_matrix;
    outcome.mean_formed = true;
    facts_.spread_too_wide = !IsTrustworthy(MeasureSpread(window_estimates_));
    facts_.motion = window_motion_;
    const AlignmentSettings settings = SettingsFor(config_);
    const AlignmentScorer scorer(parent, settings);
    outcome.verdict = JudgeAlignment(scorer.Measure(*child, current_guess_), settings, facts_);
  }
  outcome.T_parent_child = current_guess_;
  // Past the mean only the test against 100 matters; the count stops short of overflowing.
  if (calibrate_count < std::numeric_limits<int>::max())
    ++calibrate_count;
  return outcome;
}

void Calibration::NoteMotion(const Cloud::ConstPtr& parent, const Cloud& child, PairOutcome& outcome)
{
  outcome.motion = ego_motion_.Track(parent);
  outcome.stamp_offset = (static_cast<double>(child.header.stamp) - static_cast<double>(parent->header.stamp)) * 1e-6;
  outcome.first_seen_moving = !seen_moving_ && outcome.motion && IsMoving(*outcome.motion);
  seen_moving_ = seen_moving_ || outcome.first_seen_moving;
  if (calibrate_count >= kFirstAveragedCount && calibrate_count < kRegisteredPairs)
    AddToSummary(window_motion_, outcome.motion, parent->header.stamp, child.header.stamp);
}

void Calibration::NoteFacts(const Cloud& parent, const Cloud& child)
{
  const PairFacts pair = FactsOf(parent, child);
  facts_.same_frame = facts_.same_frame || pair.same_frame;
  facts_.same_cloud = facts_.same_cloud || pair.same_cloud;
}
}  // namespace ostrel
