#ifndef OSTREL_CALIBRATE_PAIR_FEED_H
#define OSTREL_CALIBRATE_PAIR_FEED_H

#include <ostream>
#include <string>

#include "ostrel/cloud_pairing.h"
#include "ostrel/core/calibration.h"
#include "progress.h"

namespace ostrel_calibrate
{
// Hands pairs of messages to the calibration as the node does: each converted
// and checked, a bad one skipped with the node's warning, every other one
// reported on `report` pair by pair.
class PairFeed
{
public:
  // With `go_on` false the feed is done once the mean is formed.
  PairFeed(ostrel::Calibration& calibration, std::ostream& report, Progress& progress, bool go_on);

  void Add(const ostrel::CloudPairing::CloudMsg& parent, const ostrel::CloudPairing::CloudMsg& child);

  bool done() const { return mean_formed_ && !go_on_; }
  bool mean_formed() const { return mean_formed_; }
  int pairs() const { return pairs_; }  // reported so far
  // The pair that formed the mean, and the frames it named.
  const ostrel::PairOutcome& mean_outcome() const { return mean_outcome_; }
  const std::string& parent_frame() const { return parent_frame_; }
  const std::string& child_frame() const { return child_frame_; }

private:
  ostrel::Calibration& calibration_;
  std::ostream& report_;
  Progress& progress_;
  bool go_on_;
  int pairs_ = 0;
  bool mean_formed_ = false;
  ostrel::PairOutcome mean_outcome_;
  std::string parent_frame_;
  std::string child_frame_;
};
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_PAIR_FEED_H
