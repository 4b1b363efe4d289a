#include "feeds.h"

#include <climits>

#include "errors.h"
#include "ostrel/frontend/incoming_cloud.h"
#include "pcd_cloud.h"
#include "recording.h"

namespace ostrel_calibrate
{
void FeedPcdPair(const Options& options, PairFeed& feed, Progress& progress)
{
  const ostrel::CloudMessage parent = ReadPcdCloud(options.parent_pcd, options.parent_frame);
  const ostrel::CloudMessage child = ReadPcdCloud(options.child_pcd, options.child_frame);
  // Converted and checked once: the node would skip this pair every time it came.
  const ostrel::Cloud::Ptr parent_cloud(new ostrel::Cloud);
  const ostrel::Cloud::Ptr child_cloud(new ostrel::Cloud);
  ostrel::PairNotes notes;
  const std::string problem =
      ostrel::ConvertIncomingPair(parent, child, *parent_cloud, *child_cloud, true, &notes);
  if (!problem.empty())
    throw InputError("cannot calibrate with " + options.parent_pcd + " and " + options.child_pcd + ": " + problem);
  ShowLines(ostrel::UseNotes(notes, *parent_cloud, *child_cloud));
  progress.set_total(kPairsForMean);
  while (!feed.done())
    feed.AddClouds(parent_cloud, child_cloud);
}

void FeedBag(const Options& options, PairFeed& feed, Progress& progress)
{
  const Recording bag(options.bag, options.parent_topic, options.child_topic);
  const std::size_t bound = options.settings.max_waiting_bytes();
  const PairCount pairs = bag.CountUsablePairs(options.all ? INT_MAX : kPairsForMean, bound);
  // Unusable clouds would otherwise read as a recording that is only short.
  const std::string skipped = pairs.skipped == 0 ? ""
                              : " (" + std::to_string(pairs.skipped) + " pairs cannot be used, the first "
                                "because its " + pairs.first_skipped + ")";
  if (pairs.usable < kPairsForMean)
    throw InputError(options.bag + ": the bag holds " + std::to_string(pairs.usable) + " usable pairs of " +
                     options.parent_topic + " and " + options.child_topic + "; " + std::to_string(kPairsForMean) +
                     " are needed" + skipped);
  progress.set_total(pairs.usable);
  ostrel::CloudPairing pairing(
      [&](const ostrel::CloudPairing::CloudMsg& parent, const ostrel::CloudPairing::CloudMsg& child) {
        feed.Add(parent, child);
      },
      [&](const ostrel::UserLines& lines) { feed.Say(lines); }, ostrel::kPairingQueueSize, bound);
  bag.Feed(pairing, [&] { return feed.done(); });
}
}  // namespace ostrel_calibrate
