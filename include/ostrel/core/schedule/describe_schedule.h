#ifndef OSTREL_CORE_SCHEDULE_DESCRIBE_SCHEDULE_H
#define OSTREL_CORE_SCHEDULE_DESCRIBE_SCHEDULE_H

#include <cstddef>
#include <string>

#include "ostrel/core/motion/ego_motion.h"
#include "ostrel/core/schedule/frame_stack.h"

namespace ostrel
{
// "parent cloud (frame 'top') spans more cells of ndt_resolution 1 m than an
// NDT grid can index: ...", once, when a registration was cropped to around the child.
std::string DescribeCroppedParent(const Cloud& parent, double ndt_resolution);
// "parent cloud (frame 'top') has no cell of ndt_resolution 1 m with enough
// points for NDT: ...", once, when a pair could not be registered for it.
std::string DescribeParentWithoutCells(const Cloud& parent, double ndt_resolution);

// "accumulate_frames auto: 5 frames a pair while the rig stands still, ...",
// once the first stack decided.
std::string DescribeStackingDecision(const StackingDecision& decision);
// "The rig moves (...): accumulate_frames stops stacking, ...", a warning, once
// a stack of `frames` frames showed the rig moving as `motion` says.
std::string DescribeStackingStopped(const RigMotion& motion, std::size_t frames);
}  // namespace ostrel

#endif  // OSTREL_CORE_SCHEDULE_DESCRIBE_SCHEDULE_H
