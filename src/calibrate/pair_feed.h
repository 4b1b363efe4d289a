#ifndef OSTREL_CALIBRATE_PAIR_FEED_H
#define OSTREL_CALIBRATE_PAIR_FEED_H

#include <iostream>
#include <optional>
#include <ostream>
#include <vector>

#include "ostrel/frontend/cloud_pairing.h"
#include "ostrel/frontend/pair_step.h"
#include "progress.h"
#include "stage_cost.h"

namespace ostrel_calibrate
{
// A pair of clouds the rig took in one of the scenes it stood in.
struct SceneClouds
{
  ostrel::Cloud::ConstPtr parent;
  ostrel::Cloud::ConstPtr child;
};

// Hands pairs to the shared pair step as the node does and shows what came
// of each: the report on `report`, the lines for the user on `log` (standard
// error, or what holds a rig's child's until those before it are shown).
class PairFeed
{
public:
  // With `go_on` false the feed is done once the mean is formed.
  PairFeed(const ostrel::Config& config, std::ostream& report, std::ostream& log, Progress& progress, bool go_on);

  void Add(const ostrel::CloudPairing::CloudMsg& parent, const ostrel::CloudPairing::CloudMsg& child);
  void AddClouds(const ostrel::Cloud::ConstPtr& parent, const ostrel::Cloud::ConstPtr& child);
  // Lines for the user between pairs, on a line of their own.
  void Say(const ostrel::UserLines& lines);
  // The pairs from here on are of another scene of the rig (the next recording or PCD pair).
  void BeginScene() { scene_pairs_.emplace_back(); }

  bool done() const { return result_ && !go_on_; }
  int pairs() const { return pairs_; }  // reported so far
  // The finished calibration, once the mean is formed.
  const std::optional<ostrel::CalibrationResult>& result() const { return result_; }
  // The pair the mean was judged on, once it is formed.
  const ostrel::Cloud::ConstPtr& mean_parent() const { return mean_parent_; }
  const ostrel::Cloud::ConstPtr& mean_child() const { return mean_child_; }
  // The last pair reported of each scene begun, in their order; empty where none was begun.
  const std::vector<SceneClouds>& scene_pairs() const { return scene_pairs_; }

private:
  void Show(const ostrel::PairStepResult& step);
  // Tells the progress what the refinement and verdict at the mean will cost, from the pairs so far.
  void EstimateMeanStage(const ostrel::PairStepResult& step);

  ostrel::PairStep step_;
  std::ostream& report_;
  std::ostream& log_;
  Progress& progress_;
  bool go_on_;
  int pairs_ = 0;
  std::optional<ostrel::CalibrationResult> result_;
  ostrel::Cloud::ConstPtr mean_parent_;
  ostrel::Cloud::ConstPtr mean_child_;
  std::vector<SceneClouds> scene_pairs_;
  // Measured on the first registered pair.
  std::optional<MatchingCost> matching_cost_;
  std::size_t judged_child_points_ = 0;
  ostrel::Cloud::ConstPtr searched_parent_;  // the parent the search measured, whose scorer the verdict reuses
  bool driving_ = false;
};

// Writes lines for the user to `out`: warnings and errors as the ROS 1 node
// logs them (rosconsole's default format and colours), the rest as they are.
void ShowLines(const ostrel::UserLines& lines, const char* indent = "", std::ostream& out = std::cerr);
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_PAIR_FEED_H
