#include "ostrel/core/calibration.h"

#include <limits>

namespace ostrel
{
Calibration::Calibration(const Config& config) : config_(config)
{
}

PairOutcome Calibration::AddPair(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child)
{
  PairOutcome outcome;
  outcome.count = calibrate_count;
  if (calibrate_count <= kRegisteredPairs)
    NoteFacts(*parent, *child);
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
    if (current_guess_ == Eigen::Matrix4f::Identity())
      current_guess_ = PoseMatrix(config_.initial_guess);
    outcome.registered = true;
    outcome.registration = Register(parent, child);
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

Registration Calibration::Register(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child) const
{
  if (!reversed_)
  {
    Cloud::Ptr child_filtered(new Cloud);
    DownsampleCloud(child, *child_filtered, config_.voxel_size);
    return RegisterPair(parent, child_filtered, current_guess_, config_);
  }
  Cloud::Ptr parent_filtered(new Cloud);
  DownsampleCloud(parent, *parent_filtered, config_.voxel_size);
  Registration registration = RegisterPair(child, parent_filtered, current_guess_.inverse(), config_);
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
