#include "recording.h"

#include "bag_clouds.h"
#include "errors.h"
#include "ostrel/core/calibration.h"
#include "ostrel/frontend/incoming_cloud.h"
#include "ostrel/core/quiet_pcl.h"
#include "ostrel/core/report.h"
#include "ros2_recording.h"

namespace ostrel_calibrate
{
void AddCloud(ostrel::CloudPairing& pairing, const std::string& topic, const ostrel::CloudPairing::CloudMsg& cloud,
              const std::string& parent_topic, const std::string& child_topic, const std::function<bool()>& done)
{
  if (topic == parent_topic)
    pairing.Add(0, cloud);
  if (topic == child_topic && !done())
    pairing.Add(1, cloud);
}

std::string ListedTopics(const std::set<std::string>& topics)
{
  if (topics.empty())
    return "none";
  std::string list;
  for (const std::string& topic : topics)
    list += (list.empty() ? "" : ", ") + ostrel::PrintableText(topic);  // a recording's topic names are data too
  return list;
}

Recording::Recording(const std::string& path, const std::string& parent_topic, const std::string& child_topic)
{
  // Telling the kinds apart reads the file: a FIFO or a device must be refused before that.
  RefuseSpecialFile(path);
  if (IsRos2Recording(path))
    source_.reset(new Ros2Recording(path, parent_topic, child_topic));
  else
    source_.reset(new BagClouds(path, parent_topic, child_topic));
}

void Recording::Feed(ostrel::CloudPairing& pairing, const std::function<bool()>& done) const
{
  source_->Feed(pairing, done);
}

PairCount Recording::CountUsablePairs(int limit, std::size_t max_waiting_bytes) const
{
  const ostrel::QuietPcl quiet;
  PairCount count;
  ostrel::Cloud parent;
  ostrel::Cloud child;
  ostrel::CloudPairing pairing(
      [&](const ostrel::CloudPairing::CloudMsg& parent_msg, const ostrel::CloudPairing::CloudMsg& child_msg) {
        // As the calibration will judge them: finite points are needed while it registers.
        const bool registering = count.usable < ostrel::kRegisteredPairs;
        const std::string problem = ostrel::ConvertIncomingPair(*parent_msg, *child_msg, parent, child, registering);
        if (problem.empty())
          ++count.usable;
        else if (count.skipped++ == 0)
          count.first_skipped = problem;
      },
      nullptr, ostrel::kPairingQueueSize, max_waiting_bytes);
  Feed(pairing, [&] { return count.usable >= limit; });
  return count;
}
}  // namespace ostrel_calibrate
