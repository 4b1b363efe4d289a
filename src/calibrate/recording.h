#ifndef OSTREL_CALIBRATE_RECORDING_H
#define OSTREL_CALIBRATE_RECORDING_H

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ostrel/frontend/cloud_pairing.h"

namespace ostrel_calibrate
{
// Where the clouds of a recording come from: a ROS 1 bag or a ROS 2 recording.
class CloudSource
{
public:
  typedef std::function<void(const std::string& topic, const ostrel::CloudPairing::CloudMsg& cloud)> CloudHandler;

  virtual ~CloudSource() = default;

  // Hands every cloud of the topics the source was opened for to `on_cloud`,
  // in the order they were recorded, until `done` says so. Throws InputError
  // for a message that cannot be read.
  virtual void Read(const CloudHandler& on_cloud, const std::function<bool()>& done) const = 0;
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
  // The first usable pair, to tell several children apart before any is calibrated.
  ostrel::CloudPairing::CloudMsg first_parent;
  ostrel::CloudPairing::CloudMsg first_child;
};

// The clouds of a recording's parent and child topics, in the order they were
// recorded, whatever kind of recording the path holds: a ROS 1 bag, a rosbag2
// folder (or its metadata.yaml), a single .mcap or a single .db3, told apart
// by their content. Several children are read in one pass.
class Recording
{
public:
  // Throws InputError when the path is missing or unreadable, holds no
  // recording, or lacks any topic as a PointCloud2 (listing those it has).
  Recording(const std::string& path, const std::string& parent_topic, const std::string& child_topic);
  Recording(const std::string& path, const std::string& parent_topic, const std::vector<std::string>& child_topics);

  // The pairs of the parent and the first child.
  void Feed(ostrel::CloudPairing& pairing, const std::function<bool()>& done) const;

  // How many pairs the calibration will use, counting up to `limit`, and the ones it must skip.
  PairCount CountUsablePairs(int limit,
                             std::size_t max_waiting_bytes = std::size_t{ostrel::kDefaultMaxWaitingMb} << 20) const;
  // The same for every child, in one reading of the recording.
  std::vector<PairCount> CountUsablePairsOfEach(
      int limit, std::size_t max_waiting_bytes = std::size_t{ostrel::kDefaultMaxWaitingMb} << 20) const;

private:
  std::string parent_topic_;
  std::vector<std::string> child_topics_;
  std::unique_ptr<CloudSource> source_;
};
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_RECORDING_H
