#include "feeds.h"

#include <algorithm>
#include <climits>

#include "errors.h"
#include "pcd_cloud.h"
#include "recording.h"

namespace ostrel_calibrate
{
PcdPair ReadPcdPair(const std::string& parent_pcd, const std::string& parent_frame, const std::string& child_pcd,
                    const std::string& child_frame)
{
  const ostrel::CloudMessage parent = ReadPcdCloud(parent_pcd, parent_frame);
  const ostrel::CloudMessage child = ReadPcdCloud(child_pcd, child_frame);
  PcdPair pair;
  pair.parent.reset(new ostrel::Cloud);
  pair.child.reset(new ostrel::Cloud);
  const std::string problem =
      ostrel::ConvertIncomingPair(parent, child, *pair.parent, *pair.child, true, &pair.notes);
  if (!problem.empty())
    throw InputError("cannot calibrate with " + parent_pcd + " and " + child_pcd + ": " + problem);
  return pair;
}

int FramesPerPair(const Options& options)
{
  // auto decides on the first frames: at least one.
  return std::max(1, options.config().accumulate_frames);
}

std::string TooFewPairs(const std::string& recording, const PairCount& pairs, const std::string& parent_topic,
                        const std::string& child_topic, int frames)
{
  // Unusable clouds would otherwise read as a recording that is only short.
  const std::string skipped = pairs.skipped == 0 ? ""
                              : " (" + std::to_string(pairs.skipped) + " pairs cannot be used, the first "
                                "because its " + pairs.first_skipped + ")";
  const std::string stacked = frames == 1 ? ""
                              : " (" + std::to_string(kPairsForMean) + " stacks of " + std::to_string(frames) +
                                " frames, accumulate_frames)";
  return recording + ": the bag holds " + std::to_string(pairs.usable) + " usable pairs of " + parent_topic + " and " +
         child_topic + "; " + std::to_string(kPairsForMean * frames) + " are needed" + stacked + skipped;
}

void FeedPcdPair(const Options& options, PairFeed& feed, Progress& progress)
{
  // Converted and checked once: the node would skip this pair every time it came.
  const PcdPair pair = ReadPcdPair(options.parent_pcd, options.parent_frame, options.child_pcd, options.child_frame);
  feed.Say(ostrel::UseNotes(pair.notes, *pair.parent, *pair.child));
  progress.set_total(kPairsForMean);
  while (!feed.done())
    feed.AddClouds(pair.parent, pair.child);
}

void FeedBag(const Options& options, PairFeed& feed, Progress& progress)
{
  const Recording bag(options.bag, options.parent_topic, options.child_topic);
  const std::size_t bound = options.settings.max_waiting_bytes();
  const int frames = FramesPerPair(options);
  PairCount pairs;
  pairs.usable = options.counted_pairs;
  if (pairs.usable == 0)
    pairs = bag.CountUsablePairs(options.all ? INT_MAX : kPairsForMean * frames, bound);
  if (pairs.usable < kPairsForMean * frames)
    throw InputError(TooFewPairs(options.bag, pairs, options.parent_topic, options.child_topic, frames));
  progress.set_total(pairs.usable / frames);
  ostrel::CloudPairing pairing(
      [&](const ostrel::CloudPairing::CloudMsg& parent, const ostrel::CloudPairing::CloudMsg& child) {
        feed.Add(parent, child);
      },
      [&](const ostrel::UserLines& lines) { feed.Say(lines); }, ostrel::kPairingQueueSize, bound);
  bag.Feed(pairing, [&] { return feed.done(); });
}
}  // namespace ostrel_calibrate
