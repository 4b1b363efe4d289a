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
    NoteFacts(*parent, *child);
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

void Calibration::NoteFacts(const Cloud& parent, const Cloud& child)
{
  const PairFacts pair = FactsOf(parent, child);
  facts_.same_frame = facts_.same_frame || pair.same_frame;
  facts_.same_cloud = facts_.same_cloud || pair.same_cloud;
}
}  // namespace ostrel
