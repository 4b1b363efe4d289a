/*
 * Feeds cloud pairs into the calibration step and turns each step's result into report text, user
 * messages and a time estimate. Both ways of adding a pair end in one routine, which prints the
 * messages, writes the report, keeps the clouds and result that callers read later, and then moves
 * the progress on. The cost of matching is measured once, on the first registered pair, and scales
 * the estimates from then on. Nothing here stops pairs after the result is formed: the caller has
 * to ask done().
 */
#include "pair_feed.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "ostrel/core/registration/worker_pool.h"
#include "ostrel/frontend/console.h"

namespace ostrel_calibrate
{
PairFeed::PairFeed(const ostrel::Config& config, std::ostream& report, std::ostream& log, Progress& progress,
                   bool go_on)
  : step_(config), report_(report), log_(log), progress_(progress), go_on_(go_on)
{
}

void PairFeed::Add(const ostrel::CloudPairing::CloudMsg& parent, const ostrel::CloudPairing::CloudMsg& child)
{
  Show(step_.Add(*parent, *child));
}

void PairFeed::AddClouds(const ostrel::Cloud::ConstPtr& parent, const ostrel::Cloud::ConstPtr& child)
{
  Show(step_.AddClouds(parent, child));
}

void PairFeed::Say(const ostrel::UserLines& lines)
{
  // With no lines the bar stays open, so the next pair redraws it in place.
  if (!lines.empty())
    progress_.Finish();  // a line of its own, not on the bar's
  ShowLines(lines, "", log_);
}

void PairFeed::Show(const ostrel::PairStepResult& step)
{
  // Comes before the early return, so a skipped or held pair still gets its messages shown, though
  // it is neither reported nor counted.
  Say(step.lines);
  if (step.skipped || step.held)
    return;
  ostrel::WriteReport(report_, step);
  // Each reported pair overwrites the one before, which leaves the scene's last. Without a
  // BeginScene there is no slot to fill.
  if (!scene_pairs_.empty())
    scene_pairs_.back() = {step.parent, step.child};
  if (step.outcome.result)
  {
    result_ = step.outcome.result;
    mean_parent_ = step.parent;
    mean_child_ = step.child;
  }
  // PairDone works out the time left from these estimates, so they are set first.
  EstimateMeanStage(step);
  progress_.PairDone(++pairs_);
}

void PairFeed::EstimateMeanStage(const ostrel::PairStepResult& step)
{
  if (!step.outcome.registered)
    return;
  const ostrel::Calibration& calibration = step_.calibration();
  const ostrel::Config& config = calibration.config();
  if (!matching_cost_)
  {
    matching_cost_ = ProbeMatching(*step.parent, *step.child, step.outcome.estimate_T_parent_child, config.voxel_size,
                                   &judged_child_points_);
    if (step.outcome.search)
      searched_parent_ = step.parent;
  }
  // A driving rig's answer is its mean: nothing is refined.
  driving_ = driving_ || step.outcome.motion.moving;
  MeanStageWork work;
  if (!driving_)
    for (const ostrel::ScenePair& scene : calibration.refined_scenes())
      work.refined.push_back({scene.parent->size(), scene.child->size()});
  // The other child of an edge is taken to be as this one: a rig's children are most often of one kind.
  std::vector<std::pair<std::size_t, std::size_t>> edge_scenes;
  for (const SceneSize& scene : work.refined)
    edge_scenes.emplace_back(scene.matched_points, scene.matched_points);
  // Reached when driving or when no scene is refined yet: one scene of this child's size stands
  // in, so the edges still get a cost.
  if (edge_scenes.empty())
    edge_scenes.emplace_back(step.child->size(), step.child->size());
  work.judged_parent_points = step.parent->size();
  work.judged_child_points = judged_child_points_;
  // Compares pointers, not contents: true only while this pair's parent is the very cloud that was
  // searched.
  work.scorer_built = searched_parent_ && searched_parent_ == step.parent;
  // Threads beyond the cores the process may use take turns on them.
  work.threads = std::min(ostrel::ResolveThreadCount(config.ndt_threads), ostrel::UsableCores());
  progress_.set_mean_stage_seconds(MeanStageSeconds(work, *matching_cost_));
  progress_.set_edge_seconds(EdgeSeconds(edge_scenes, *matching_cost_));
}

namespace
{
// "[ WARN] [1735689600.123456789]: [ostrel] text", coloured as rosconsole colours it, stamped with the time of day.
void WriteLogLine(std::ostream& out, const char* severity, const char* colour, const std::string& text)
{
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  char stamp[32];
  // The nine-digit padding keeps the fraction right: a remainder of 5000000 ns prints as
  // .005000000, not .5000000.
  std::snprintf(stamp, sizeof stamp, "%lld.%09lld", ns / 1000000000, ns % 1000000000);
  out << colour << "[" << severity << "] [" << stamp << "]: [" << ostrel::kAppName << "] " << text << "\x1b[0m\n";
}
}  // namespace

void ShowLines(const ostrel::UserLines& lines, const char* indent, std::ostream& out)
{
  for (const ostrel::UserLine& line : lines)
  {
    if (line.level == ostrel::UserLine::Level::kWarn)
      WriteLogLine(out, " WARN", "\x1b[33m", line.text);
    else if (line.level == ostrel::UserLine::Level::kError)
      WriteLogLine(out, "ERROR", "\x1b[31m", line.text);
    else
      out << indent << line.text << "\n";
  }
}
}  // namespace ostrel_calibrate
