#ifndef OSTREL_CORE_MOTION_DESCRIBE_MOTION_H
#define OSTREL_CORE_MOTION_DESCRIBE_MOTION_H

#include <string>

#include "ostrel/core/motion/ego_motion.h"
#include "ostrel/core/motion/time_offset.h"

namespace ostrel
{
// "The rig is moving: 5.0 m/s, turning 57.3 deg/s (the child's stamps 30.0 ms
// after the parent's)", for the log, once when it is first seen moving.
std::string DescribeMotion(const RigMotion& motion, double stamp_offset);

// "The child's sweeps start 30.1 ms after the parent's, measured from the
// drive (its stamps say 5.0 ms after)", or why the stamps' offset was kept, for
// the log once the mean is formed. `compensated` (s): the lead the pairs were compensated with.
std::string DescribeTimeOffset(const TimeOffsetFit& fit, double compensated);
}  // namespace ostrel

#endif  // OSTREL_CORE_MOTION_DESCRIBE_MOTION_H
