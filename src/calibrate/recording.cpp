/*
 * Streams the clouds of a parent topic and its child topics out of a recording and into pairings,
 * either one the caller owns or one per child made here to count pairs. The constructor chooses
 * the source by what the path holds, and both ways of reading go through that source: a handler
 * routes each cloud by topic, and a stop condition can end the reading early. A pairing whose goal
 * was not met by the end of the reading is then finished.
 */
#include "recording.h"

#include "bag_clouds.h"
#include "errors.h"
#include "ostrel/core/quiet_pcl.h"
#include "ostrel/core/result/report.h"
#include "ostrel/core/schedule/calibration.h"
#include "ostrel/frontend/incoming_cloud.h"
#include "ros2_recording.h"

namespace ostrel_calibrate
{
void AddCloud(ostrel::CloudPairing& pairing, const std::string& topic, const ostrel::CloudPairing::CloudMsg& cloud,
              const std::string& parent_topic, const std::string& child_topic, const std::function<bool()>& done)
{
  if (topic == parent_topic)
    pairing.Add(0, cloud);
  // Two separate tests, so a topic named as both parent and child reaches both sides. done() is
  // asked only here, after the parent cloud was added, because that cloud may have completed the
  // last pair wanted.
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
  : Recording(path, parent_topic, std::vector<std::string>{child_topic})
{
}

Recording::Recording(const std::string& path, const std::string& parent_topic,
                     const std::vector<std::string>& child_topics)
  : parent_topic_(parent_topic), child_topics_(child_topics)
{
  // Telling the kinds apart reads the file: a FIFO or a device must be refused before that.
  RefuseSpecialFile(path);
  std::vector<std::string> topics{parent_topic};
  topics.insert(topics.end(), child_topics.begin(), child_topics.end());
  if (IsRos2Recording(path))
    source_.reset(new Ros2Recording(path, topics));
  else
    source_.reset(new BagClouds(path, topics));
}

void Recording::Feed(ostrel::CloudPairing& pairing, const std::function<bool()>& done) const
{
  const std::string& child_topic = child_topics_.front();
  source_->Read(
      [&](const std::string& topic, const ostrel::CloudPairing::CloudMsg& cloud) {
        AddCloud(pairing, topic, cloud, parent_topic_, child_topic, done);
      },
      done);
  if (!done())
    pairing.Finish();
}

PairCount Recording::CountUsablePairs(int limit, std::size_t max_waiting_bytes) const
{
  return CountUsablePairsOfEach(limit, max_waiting_bytes).front();
}

std::vector<PairCount> Recording::CountUsablePairsOfEach(int limit, std::size_t max_waiting_bytes) const
{
  const ostrel::QuietPcl quiet;
  const std::size_t children = child_topics_.size();
  std::vector<PairCount> counts(children);
  // Scratch clouds shared by all the pairings: each conversion reuses them, so the callbacks must
  // run one at a time and keep nothing from them.
  ostrel::Cloud parent;
  ostrel::Cloud child;
  std::vector<std::unique_ptr<ostrel::CloudPairing>> pairings;
  for (std::size_t i = 0; i < children; ++i)
    pairings.emplace_back(new ostrel::CloudPairing(
        [&, i](const ostrel::CloudPairing::CloudMsg& parent_msg, const ostrel::CloudPairing::CloudMsg& child_msg) {
          // The reference stays valid because counts got its full size before any callback was
          // made; it must not grow later.
          PairCount& count = counts[i];
          // As the calibration will judge them: finite points are needed while it registers.
          const bool registering = count.usable < ostrel::kRegisteredPairs;
          const std::string problem = ostrel::ConvertIncomingPair(*parent_msg, *child_msg, parent, child, registering);
          if (!problem.empty())
          {
            if (count.skipped++ == 0)
              count.first_skipped = problem;
            // usable stays as it was, so a skipped pair brings the child no closer to the limit or
            // to the end of registering.
            return;
          }
          if (count.usable++ == 0)
          {
            count.first_parent = parent_msg;
            count.first_child = child_msg;
          }
        },
        nullptr, ostrel::kPairingQueueSize, max_waiting_bytes));
  // With limit 3, a child at 2 usable pairs still takes clouds and at 3 gets no more, while the
  // reading goes on until the slowest child is there too.
  const auto counted = [&](std::size_t i) { return counts[i].usable >= limit; };
  const auto all_counted = [&] {
    for (std::size_t i = 0; i < children; ++i)
      if (!counted(i))
        return false;
    return true;
  };
  source_->Read(
      [&](const std::string& topic, const ostrel::CloudPairing::CloudMsg& cloud) {
        for (std::size_t i = 0; i < children; ++i)
          if (!counted(i))
            AddCloud(*pairings[i], topic, cloud, parent_topic_, child_topics_[i], [&] { return counted(i); });
      },
      all_counted);
  for (std::size_t i = 0; i < children; ++i)
    if (!counted(i))
      pairings[i]->Finish();
  return counts;
}
}  // namespace ostrel_calibrate
