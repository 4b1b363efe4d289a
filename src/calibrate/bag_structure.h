#ifndef OSTREL_CALIBRATE_BAG_STRUCTURE_H
#define OSTREL_CALIBRATE_BAG_STRUCTURE_H

#include <string>

namespace ostrel_calibrate
{
// Empty when every record of the bag file at `path`, those inside its chunks
// too, keeps its lengths within what holds it; otherwise the first that does
// not. rosbag trusts those lengths and reads past its buffers on a corrupt file.
std::string FindBagStructureDefect(const std::string& path);
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_BAG_STRUCTURE_H
