#ifndef OSTREL_CALIBRATE_RECORDING_H
#define OSTREL_CALIBRATE_RECORDING_H

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "ostrel/frontend/cloud_pairing.h"

namespace ostrel_calibrate
{
// Where the clouds of a recording come from: a ROS 1 bag or a ROS 2 recording.
class CloudSource
{
public:
  virtual ~CloudSource() = default;

  // Hands every cloud to `pairing`, a cloud of both topics (when they are one)
  // to both sides, until `done` says so. Throws InputError for a message that
  // cannot be read.
  virtual void Feed(ostrel::CloudPairing& pairing, const std::function<bool()>& done) const = 0;
};

// Hands one cloud of `topic` to the side(s) of the pairing it belongs to.
void AddCloud(ostrel::CloudPairing& pairing, const std::string& topic, const ostrel::CloudPairing::CloudMsg& cloud,
              const std::string& parent_topic, const std::string& child_topic, const std::function<bool()>& done);

// "a, b, c", or "none": the topics an error line offers instead of a missing one.
std::string ListedTopics(const std::set<std::string>& topics);

// The pairs of a recording, as the calibration will take them.
struct PairCount
{
  int usable = 0;
  int skipped = 0;            // pairs the calibration must skip
  std::string first_skipped;  // why the first of them is: "child cloud (frame 'rear') is empty"
};

// The clouds of a recording's parent and child topics, in the order they were
// recorded, whatever kind of recording the path holds: a ROS 1 bag, a rosbag2
// folder (or its metadata.yaml), a single .mcap or a single .db3, told apart
// by their content.
class Recording
{
public:
  // Throws InputError when the path is missing or unreadable, holds no
  // recording, or lacks either topic as a PointCloud2 (listing those it has).
  Recording(const std::string& path, const std::string& parent_topic, const std::string& child_topic);

  void Feed(ostrel::CloudPairing& pairing, const std::function<bool()>& done) const;

  // How many pairs the calibration will use, counting up to `limit`, and the ones it must skip.
  PairCount CountUsablePairs(int limit,
                             std::size_t max_waiting_bytes = std::size_t{ostrel::kDefaultMaxWaitingMb} << 20) const;

private:
  std::unique_ptr<CloudSource> source_;
};
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_RECORDING_H
