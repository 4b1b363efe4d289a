/*
 * Estimates the pose of a child sensor in its parent's frame from cloud pairs handed in one at a
 * time. Early pairs are registered, each starting from the estimate before it, and from
 * kFirstAveragedCount on those estimates are summed. The pair at kRegisteredPairs turns the sum
 * into a mean and has it judged. The order of pairs matters, because the rig's motion is measured
 * from one parent cloud to the next and is used to undo the drive before registration.
 */
#include "ostrel/core/calibration.h"

#include <limits>

namespace ostrel
{
Calibration::Calibration(const Config& config) : config_(config), ego_motion_(config.ndt_threads)
{
}

PairOutcome Calibration::AddPair(const Cloud::ConstPtr& in_parent, const Cloud::ConstPtr& in_child,
                                 const PairTimes& times)
{
  PairOutcome outcome;
  outcome.count = calibrate_count;
  // Compensate may point these two at moved copies, while in_parent and in_child keep the clouds
  // as they were delivered.
  Cloud::ConstPtr parent = in_parent;
  Cloud::ConstPtr child = in_child;
  // The bound is inclusive because the pair that forms the mean is scored against it, so that pair
  // needs the same compensation as the registered ones.
  if (calibrate_count <= kRegisteredPairs)
  {
    NoteFacts(*parent, *child);
    NoteMotion(parent, *child, outcome);
    Compensate(times, outcome, parent, child);
    // Only pairs whose estimates enter the mean are summarised, so the summary describes the same
    // window as the average.
    if (calibrate_count >= kFirstAveragedCount && calibrate_count < kRegisteredPairs)
      AddToSummary(window_motion_, outcome.motion, in_parent->header.stamp, in_child->header.stamp,
                   outcome.offset_compensated, outcome.deskewed);
  }
  if (registering())
  {
    Cloud::Ptr child_filtered(new Cloud);
    // Only the child is thinned for registration; the search and the final scoring take it at full
    // density.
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
      // The sum is later divided by kAveragedEstimates, so that constant has to match the number
      // of pairs that pass here.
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
    // This pair took no part in the mean, so it is judged on clouds that did not shape it.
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
  const std::optional<RigMotion> measured = ego_motion_.Track(parent);
  // Read after Track, which may just have replaced the steady motion.
  const std::optional<RigMotion>& steady = ego_motion_.steady();
  outcome.motion = measured ? steady : std::nullopt;
  // Stamps are unsigned microseconds, so they become doubles before the subtraction: a child at
  // 1000000 and a parent at 1030000 give -0.03 s, not a huge positive number.
  outcome.stamp_offset = (static_cast<double>(child.header.stamp) - static_cast<double>(parent->header.stamp)) * 1e-6;
  const bool moved_alike = measured && IsMoving(*measured) && steady && Agree(*measured, *steady);
  // One pair that is still, unmeasured or at odds with the steady motion starts the count again
  // from zero.
  moving_in_a_row_ = moved_alike ? moving_in_a_row_ + 1 : 0;
  const bool seen_before = seen_moving_;
  seen_moving_ = seen_moving_ || moving_in_a_row_ >= kMovingPairsInARow;
  // Once the rig was seen driving, a pair whose own measurement went astray is taken at the steady motion.
  if (seen_moving_ && !outcome.motion && steady)
    outcome.motion = steady;
  // seen_moving_ never falls back here, but a pair at a standstill later in the drive is still not
  // moving.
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
    // The cloud is shared and const, so the points are moved in a copy.
    Cloud::Ptr deskewed(new Cloud(*parent));
    MoveToInstant(*deskewed, times.parent, 0.0, motion, Eigen::Matrix4f::Identity());
    parent = deskewed;
  }
  // Until the first estimate the child's place on the rig is the configured guess.
  const Eigen::Matrix4f T_parent_child =
      current_guess_ == Eigen::Matrix4f::Identity() ? PoseMatrix(config_.initial_guess) : current_guess_;
  Cloud::Ptr moved(new Cloud(*child));
  // Seconds from the parent's stamp to the child's: stamps 30 ms apart and a configured 5 ms give
  // 0.035.
  const double lead = outcome.stamp_offset + config_.time_offset_ms / 1000.0;
  MoveToInstant(*moved, timed ? times.child : PointTimes(), lead, motion, T_parent_child);
  child = moved;
  outcome.offset_compensated = true;
  outcome.deskewed = timed;
}

std::optional<double> Calibration::time_offset_ms() const
{
  const MotionSummary& motion = window_motion_;
  // A window compensated only in part has no single offset to report, so it yields nothing, as
  // does an empty one.
  if (motion.offset_pairs == 0 || motion.offset_compensated_pairs != motion.offset_pairs)
    return std::nullopt;
  return 1000.0 * motion.stamp_offset + config_.time_offset_ms;
}

void Calibration::NoteFacts(const Cloud& parent, const Cloud& child)
{
  const PairFacts pair = FactsOf(parent, child);
  // Each fact sticks once one pair has shown it.
  facts_.same_frame = facts_.same_frame || pair.same_frame;
  facts_.same_cloud = facts_.same_cloud || pair.same_cloud;
}
}  // namespace ostrel
