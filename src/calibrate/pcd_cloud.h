#ifndef OSTREL_CALIBRATE_PCD_CLOUD_H
#define OSTREL_CALIBRATE_PCD_CLOUD_H

#include <string>

#include "ostrel/frontend/cloud_message.h"

namespace ostrel_calibrate
{
// The cloud of a PCD file (ASCII, binary or compressed) as the message a driver
// would publish in frame `frame_id`, for the node's checks to judge. Throws
// InputError naming the file when it is missing, unreadable, corrupt or truncated.
ostrel::CloudMessage ReadPcdCloud(const std::string& path, const std::string& frame_id);
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_PCD_CLOUD_H
