#ifndef OSTREL_CALIBRATE_PCD_CLOUD_H
#define OSTREL_CALIBRATE_PCD_CLOUD_H

#include <cstdint>
#include <string>

#include "ostrel/frontend/cloud_message.h"

namespace ostrel_calibrate
{
// The most points a PCD file's cloud may have: the densest LiDARs' sweeps hold a
// few million, and 16 million take about 1.5 GB once converted and thinned.
constexpr std::uint64_t kMaxPcdPoints = 16000000;

// The cloud of a PCD file (ASCII, binary or compressed) as the message a driver
// would publish in frame `frame_id`, for the node's checks to judge. Throws
// InputError naming the file when it is missing, unreadable, corrupt or truncated,
// or claims more than kMaxPcdPoints points.
ostrel::CloudMessage ReadPcdCloud(const std::string& path, const std::string& frame_id);
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_PCD_CLOUD_H
