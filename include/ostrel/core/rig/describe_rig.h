#ifndef OSTREL_CORE_RIG_DESCRIBE_RIG_H
#define OSTREL_CORE_RIG_DESCRIBE_RIG_H

#include <string>
#include <vector>

#include "ostrel/core/refinement/refinement.h"
#include "ostrel/core/rig/rig.h"

namespace ostrel
{
// The rig's findings in the words users read. `frames` names the sensors by
// number, index 0 the parent's.

// The children numbered `children`, by name: "front_left and rear_left".
std::string NeighbourNames(const std::vector<int>& children, const std::vector<std::string>& frames);

// Why a child its loops reject fails its verdict: each of its loops, how far it
// misses and how far it was allowed to.
std::string LoopReason(int child, const std::vector<RigLoop>& loops, const std::vector<std::string>& frames);

// Why a child an open loop singles out (BlameOpenLoops) fails its verdict: the
// loop, the partner the rest of the rig agrees with, the children whose edges
// put it elsewhere and how far.
std::string SingledReason(const RigBlame::Singled& singled, const std::vector<RigLoop>& loops,
                          const std::vector<std::string>& frames);

// The reason of a child its own scene leaves free (`own_reason`) and the joint
// solve through `neighbours` pins, with the joint solve's bounds.
std::string DescribePinnedByRig(const std::string& neighbours, const std::string& own_reason, const Refinement& by_rig);

// The reason of a child whose calibration against the parent and the joint
// solve through `neighbours` lie further apart than their bounds allow.
std::string DescribeRigDisagreement(const std::string& neighbours, const RigDisagreement& disagreement);

// A reason the verdict against the parent gave for passing, kept beside the rig's failure.
std::string DescribePassAgainstTheParent(const std::string& reason);

// A reason a child the rig had pinned would pass on, kept beside the rig's failure
// that overrules it: against the parent alone it would not pass.
std::string DescribePassButForTheRig(const std::string& reason);

// What helps a child the rig fails.
std::string LoopAdvice();

// The comments of the rig's result file: its first line, and the one beside each child's joint pose.
std::string RigResultHeading();
std::string JointPoseComment();
}  // namespace ostrel

#endif  // OSTREL_CORE_RIG_DESCRIBE_RIG_H
