#ifndef OSTREL_CALIBRATE_FEEDS_H
#define OSTREL_CALIBRATE_FEEDS_H

#include <string>

#include "options.h"
#include "ostrel/frontend/incoming_cloud.h"
#include "pair_feed.h"
#include "progress.h"
#include "recording.h"

namespace ostrel_calibrate
{
// The pairs the schedule needs before its mean is formed: counts 0 to 100.
constexpr int kPairsForMean = ostrel::kRegisteredPairs + 1;

// Reads both PCD files and converts them as the node would; throws InputError when either
// is unusable, with the node's reason for a cloud it would skip.
struct PcdPair
{
  ostrel::Cloud::Ptr parent;
  ostrel::Cloud::Ptr child;
  ostrel::PairNotes notes;
};
PcdPair ReadPcdPair(const std::string& parent_pcd, const std::string& parent_frame, const std::string& child_pcd,
                    const std::string& child_frame);

// How many of a recording's pairs make one pair of the schedule: accumulate_frames, 1 for auto until it decides.
int FramesPerPair(const Options& options);

// The line for a recording that holds too few usable pairs of its parent and child to calibrate with,
// `frames` of them a pair.
std::string TooFewPairs(const std::string& recording, const PairCount& pairs, const std::string& parent_topic,
                        const std::string& child_topic, int frames = 1);

// The line for recordings that hold too few usable pairs together, `counted` saying each one's
// ("a.bag 51, b.bag 40"), `frames` of them a pair.
std::string TooFewPairsTogether(const std::string& parent_topic, const std::string& child_topic,
                                const std::string& counted, int frames = 1);

// The two PCD files as one pair, handed on as if the rig stood still: once per count up to the mean.
// Throws InputError when either file is unusable, with the node's reason for a cloud it would skip.
void FeedPcdPair(const Options& options, PairFeed& feed, Progress& progress);

// Every pair of the bag, in bag order, until the mean is formed (to the end with --all).
// Throws InputError for a bag that cannot give the calibration enough pairs.
void FeedBag(const Options& options, PairFeed& feed, Progress& progress);
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_FEEDS_H
