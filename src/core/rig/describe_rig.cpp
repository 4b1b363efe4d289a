#include "ostrel/core/rig/describe_rig.h"

#include "ostrel/core/refinement/describe_refinement.h"
#include "ostrel/core/verdict/describe_verdict.h"

namespace ostrel
{
std::string NeighbourNames(const std::vector<int>& children, const std::vector<std::string>& frames)
{
  std::string names;
  for (const int child : children)
    names += (names.empty() ? "" : " and ") + frames[child];
  return names;
}

std::string LoopReason(int child, const std::vector<RigLoop>& loops, const std::vector<std::string>& frames)
{
  std::string reason = "its loops do not close: its registration disagrees with its neighbours' beyond what "
                       "their bounds explain (";
  bool first = true;
  for (const RigLoop& loop : loops)
  {
    if (loop.a != child && loop.b != child)
      continue;
    reason += (first ? "" : "; ") + frames[0] + " -> " + frames[loop.a] + " -> " + frames[loop.b] + " -> " +
              frames[0] + " misses by " + FormatNumber("%.2f", loop.translation_cm) + " cm and " +
              FormatNumber("%.3f", loop.rotation_deg) + " deg, " + FormatNumber("%.2f", loop.allowed_cm) +
              " cm and " + FormatNumber("%.3f", loop.allowed_deg) + " deg allowed";
    first = false;
  }
  return reason + ")";
}

std::string DescribePinnedByRig(const std::string& neighbours, const std::string& own_reason, const Refinement& by_rig)
{
  return "pinned by the rig through " + neighbours + ": its own scene leaves it free (" + own_reason +
         "), the joint solve of every edge pins it: " + DescribeBounds(by_rig);
}

std::string DescribeRigDisagreement(const std::string& neighbours, const RigDisagreement& disagreement)
{
  return "its calibration against the parent and the rig's joint solve (through " + neighbours + ") disagree by " +
         FormatNumber("%.2f", disagreement.translation_cm) + " cm and " +
         FormatNumber("%.3f", disagreement.rotation_deg) + " deg, beyond what their 95 % bounds together allow";
}

std::string DescribePassAgainstTheParent(const std::string& reason)
{
  return "against the parent alone it would pass: " + reason;
}

std::string LoopAdvice()
{
  return "calibrate this child again from a closer guess (--rig) or from a recording where it sees "
         "more of what the parent and its neighbours see; a loop that does not close means one of its "
         "registrations is wrong";
}

std::string RigResultHeading()
{
  return "# ostrel calibration of a rig: each child's pose in the parent frame, and the loops that check them";
}

std::string JointPoseComment()
{
  return "# the pose that agrees best with every edge of the rig";
}
}  // namespace ostrel
