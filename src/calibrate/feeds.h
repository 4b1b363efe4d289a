#ifndef OSTREL_CALIBRATE_FEEDS_H
#define OSTREL_CALIBRATE_FEEDS_H

#include "options.h"
#include "pair_feed.h"
#include "progress.h"

namespace ostrel_calibrate
{
// The pairs the schedule needs before its mean is formed: counts 0 to 100.
constexpr int kPairsForMean = ostrel::kRegisteredPairs + 1;

// The two PCD files as one pair, handed on as if the rig stood still: once per count up to the mean.
// Throws InputError when either file is unusable, with the node's reason for a cloud it would skip.
void FeedPcdPair(const Options& options, PairFeed& feed, Progress& progress);

// Every pair of the bag, in bag order, until the mean is formed (to the end with --all).
// Throws InputError for a bag that cannot give the calibration enough pairs.
void FeedBag(const Options& options, PairFeed& feed, Progress& progress);
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_FEEDS_H
