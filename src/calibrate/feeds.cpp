/*
 * Supplies a calibration schedule with cloud pairs, from PCD files or from one or more bags.
 * FeedPcdPair and FeedBag first make sure that the input is usable, then set the progress total,
 * and after that hand pairs to the PairFeed until it is done or a scene's share is reached.
 * FeedBag passes the work to FeedMoreBags when further recordings are given. Several inputs count
 * as scenes of one schedule: BeginScene is called before the pairs of each, and the shares add up
 * to kPairsForMean.
 */
#include "feeds.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include "errors.h"
#include "ostrel/core/result/report.h"
#include "pcd_cloud.h"
#include "recording.h"

namespace ostrel_calibrate
{
// Both files are read before the conversion, which judges them as a pair. Its answer is empty on
// success; otherwise it ends the InputError line. The notes are left for the caller to show.
PcdPair ReadPcdPair(const std::string& parent_pcd, const std::string& parent_frame, const std::string& child_pcd,
                    const std::string& child_frame)
{
  const ostrel::CloudMessage parent = ReadPcdCloud(parent_pcd, parent_frame);
  const ostrel::CloudMessage child = ReadPcdCloud(child_pcd, child_frame);
  PcdPair pair;
  pair.parent.reset(new ostrel::Cloud);
  pair.child.reset(new ostrel::Cloud);
  const std::string problem = ostrel::ConvertIncomingPair(parent, child, *pair.parent, *pair.child, true, &pair.notes);
  if (!problem.empty())
    throw InputError("cannot calibrate with " + parent_pcd + " and " + child_pcd + ": " + problem);
  return pair;
}

// The result is at least 1, so callers can multiply and divide by it without a separate case for
// auto.
int FramesPerPair(const Options& options)
{
  // auto decides on the first frames: at least one.
  return std::max(1, options.config().accumulate_frames);
}

// With the schedule's 101 counts and `frames` at 5, the line asks for 101 * 5 = 505 pairs and adds
// that these are 101 stacks of 5 frames.
std::string TooFewPairs(const std::string& recording, const PairCount& pairs, const std::string& parent_topic,
                        const std::string& child_topic, int frames)
{
  // Unusable clouds would otherwise read as a recording that is only short.
  const std::string skipped = pairs.skipped == 0 ? ""
                                                 : " (" + std::to_string(pairs.skipped) +
                                                       " pairs cannot be used, the first "
                                                       "because its " +
                                                       pairs.first_skipped + ")";
  const std::string stacked = frames == 1 ? ""
                                          : " (" + std::to_string(kPairsForMean) + " stacks of " +
                                                std::to_string(frames) + " frames, accumulate_frames)";
  return recording + ": the bag holds " + std::to_string(pairs.usable) + " usable pairs of " + parent_topic + " and " +
         child_topic + "; " + std::to_string(kPairsForMean * frames) + " are needed" + stacked + skipped;
}

// The numbers in `counted` are whole stacks when `frames` is above 1, since FeedMoreBags divides
// before it writes them; they compare directly with kPairsForMean.
std::string TooFewPairsTogether(const std::string& parent_topic, const std::string& child_topic,
                                const std::string& counted, int frames)
{
  return "the recordings hold too few usable pairs of " + parent_topic + " and " + child_topic + " together (" +
         counted + "); " + std::to_string(kPairsForMean) +
         (frames == 1 ? "" : " stacks of " + std::to_string(frames) + " frames") + " are needed";
}

namespace
{
// The schedule's pairs up to the end of scene `scene` of `scenes`: each scene an even share, in the order given.
int PairsThroughScene(std::size_t scene, std::size_t scenes)
{
  // Multiplying before dividing makes the last scene end at exactly kPairsForMean: 101 pairs over
  // 3 scenes end at 33, 67 and 101, which are shares of 33, 34 and 34.
  return static_cast<int>((scene + 1) * static_cast<std::size_t>(kPairsForMean) / scenes);
}

// Where a second recording names its clouds otherwise than the first: it is not the same two sensors.
void CheckSameFrames(const std::string& recording, const std::string& first, const ostrel::CloudMessage& parent,
                     const ostrel::CloudMessage& child, std::pair<std::string, std::string>& frames)
{
  // The first pair fills `frames`, which the caller keeps across all recordings. While both names
  // are empty they count as unset, so a later pair can still fill them.
  if (frames.first.empty() && frames.second.empty())
  {
    frames = {parent.frame_id, child.frame_id};
    return;
  }
  // Each name is compared in its own role, so the same two names swapped between parent and child
  // are refused as well.
  if (parent.frame_id == frames.first && child.frame_id == frames.second)
    return;
  throw InputError(recording + " names its clouds '" + ostrel::PrintableText(parent.frame_id) + "' and '" +
                   ostrel::PrintableText(child.frame_id) + "', " + first + " '" + ostrel::PrintableText(frames.first) +
                   "' and '" + ostrel::PrintableText(frames.second) +
                   "': several recordings are calibrated together only as scenes of one rig");
}

// Each recording's share of the schedule's pairs: as even as their lengths allow, the short ones' want
// made up by the others. `held` is how many each holds; none when together they hold too few.
std::vector<int> ShareOut(const std::vector<int>& held)
{
  // Indices are sorted instead of the counts, so that the shares come back in the order of the
  // recordings although they are dealt out shortest first.
  std::vector<std::size_t> by_length(held.size());
  for (std::size_t i = 0; i < held.size(); ++i)
    by_length[i] = i;
  std::stable_sort(by_length.begin(), by_length.end(), [&](std::size_t a, std::size_t b) { return held[a] < held[b]; });
  std::vector<int> shares(held.size(), 0);
  int left = kPairsForMean;
  for (std::size_t k = 0; k < by_length.size(); ++k)
  {
    const int still = static_cast<int>(by_length.size() - k);
    const std::size_t i = by_length[k];
    // The even share of what is left is rounded up. For 200, 20 and 60 held and 101 wanted, the
    // shortest gives min(20, 34) = 20, the next min(60, 41) = 41 and the longest the remaining 40,
    // so the shares are 40, 20 and 41.
    shares[i] = std::min(held[i], (left + still - 1) / still);
    left -= shares[i];
  }
  // Recordings holding 51 and 40 give all they have and still leave 10 of 101 open, so the answer
  // is empty.
  return left > 0 ? std::vector<int>() : shares;
}

void FeedMoreBags(const Options& options, PairFeed& feed, Progress& progress)
{
  std::vector<std::string> bags{options.bag};
  bags.insert(bags.end(), options.more_bags.begin(), options.more_bags.end());
  const std::size_t bound = options.settings.max_waiting_bytes();
  const int frames = FramesPerPair(options);
  // Every recording is opened and counted before a pair is fed, so a shortage is reported while
  // the feed is still untouched.
  std::vector<Recording> recordings;
  std::vector<int> held;
  std::string counted;
  for (const std::string& bag : bags)
  {
    recordings.emplace_back(bag, options.parent_topic, options.child_topic);
    // Counts from the options are used only when there is one for each recording. In the next
    // statement held.size() is still the index of this bag, as its count has not been added yet.
    const bool counted_before = options.recording_pairs.size() == bags.size();
    held.push_back((counted_before ? options.recording_pairs[held.size()]
                                   : recordings.back().CountUsablePairs(kPairsForMean * frames, bound).usable) /
                   frames);
    counted += (counted.empty() ? "" : ", ") + bag + " " + std::to_string(held.back());
  }
  const std::vector<int> shares = ShareOut(held);
  if (shares.empty())
    throw InputError(TooFewPairsTogether(options.parent_topic, options.child_topic, counted, frames));
  progress.set_total(kPairsForMean);
  std::pair<std::string, std::string> frame_names;
  int through = 0;
  for (std::size_t i = 0; i < bags.size(); ++i)
  {
    // This is a running total to match feed.pairs(): shares of 40, 20 and 41 stop the recordings
    // at 40, 60 and 101.
    through += shares[i];
    feed.BeginScene();
    // Each recording pairs from its own start: its stamps owe nothing to the one before.
    ostrel::CloudPairing pairing(
        [&](const ostrel::CloudPairing::CloudMsg& parent, const ostrel::CloudPairing::CloudMsg& child) {
          // The names are checked before Add, so a pair from other sensors is refused before it
          // reaches the schedule.
          CheckSameFrames(bags[i], bags[0], *parent, *child, frame_names);
          feed.Add(parent, child);
        },
        [&](const ostrel::UserLines& lines) { feed.Say(lines); }, ostrel::kPairingQueueSize, bound);
    recordings[i].Feed(pairing, [&] { return feed.done() || feed.pairs() >= through; });
  }
}
}  // namespace

void FeedPcdPair(const Options& options, PairFeed& feed, Progress& progress)
{
  // Converted and checked once: the node would skip this pair every time it came.
  const PcdPair pair = ReadPcdPair(options.parent_pcd, options.parent_frame, options.child_pcd, options.child_frame);
  feed.Say(ostrel::UseNotes(pair.notes, *pair.parent, *pair.child));
  std::vector<PcdPair> more;
  for (const auto& [parent, child] : options.more_scenes)
  {
    // All further scenes are read before the first pair is fed, so an unusable file late in the
    // list fails early.
    more.push_back(ReadPcdPair(parent, options.parent_frame, child, options.child_frame));
    feed.Say(ostrel::UseNotes(more.back().notes, *more.back().parent, *more.back().child));
  }
  progress.set_total(kPairsForMean);
  const std::size_t scenes = more.size() + 1;
  if (scenes > 1)
    feed.BeginScene();
  // The same two clouds are handed on each time round. The loop relies on AddClouds to raise
  // pairs() or to finish the feed.
  while (!feed.done() && feed.pairs() < PairsThroughScene(0, scenes))
    feed.AddClouds(pair.parent, pair.child);
  // Each scene in its turn, so that the refinement keeps a pair of each.
  for (std::size_t i = 0; i < more.size(); ++i)
  {
    feed.BeginScene();
    // Scene 0 is the pair outside `more`, hence the i + 1.
    while (!feed.done() && feed.pairs() < PairsThroughScene(i + 1, scenes))
      feed.AddClouds(more[i].parent, more[i].child);
  }
}

void FeedBag(const Options& options, PairFeed& feed, Progress& progress)
{
  if (!options.more_bags.empty())
    return FeedMoreBags(options, feed, progress);
  const Recording bag(options.bag, options.parent_topic, options.child_topic);
  const std::size_t bound = options.settings.max_waiting_bytes();
  const int frames = FramesPerPair(options);
  PairCount pairs;
  pairs.usable = options.counted_pairs;
  // A count of 0 in the options means that the bag is yet to be counted. With --all the count has
  // no practical limit, because it also sets the progress total; otherwise it asks for just what
  // the mean needs.
  if (pairs.usable == 0)
    pairs = bag.CountUsablePairs(options.all ? INT_MAX : kPairsForMean * frames, bound);
  if (pairs.usable < kPairsForMean * frames)
    throw InputError(TooFewPairs(options.bag, pairs, options.parent_topic, options.child_topic, frames));
  // Frames that do not fill a last stack are left out of the total: 507 pairs in stacks of 5 make
  // 101.
  progress.set_total(pairs.usable / frames);
  ostrel::CloudPairing pairing([&](const ostrel::CloudPairing::CloudMsg& parent,
                                   const ostrel::CloudPairing::CloudMsg& child) { feed.Add(parent, child); },
                               [&](const ostrel::UserLines& lines) { feed.Say(lines); }, ostrel::kPairingQueueSize,
                               bound);
  bag.Feed(pairing, [&] { return feed.done(); });
}
}  // namespace ostrel_calibrate
