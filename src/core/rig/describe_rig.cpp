/*
 * Words the reasons, advice and headings for a rig's outcome; each function only builds and
 * returns a string. Frame names are looked up by sensor number, with the parent at 0. LoopReason
 * and SingledReason both describe a loop through DescribeLoop, so the same loop reads alike in
 * either. DescribePassButForTheRig recognises sentences made by DescribePinnedByRig by their
 * opening words, so those two must change together.
 */
#include "ostrel/core/rig/describe_rig.h"

#include "ostrel/core/refinement/describe_refinement.h"
#include "ostrel/core/verdict/describe_verdict.h"

namespace ostrel
{
// Two names give "a and b", three give "a and b and c", and an empty list gives an empty string.
std::string NeighbourNames(const std::vector<int>& children, const std::vector<std::string>& frames)
{
  std::string names;
  for (const int child : children)
    names += (names.empty() ? "" : " and ") + frames[child];
  return names;
}

namespace
{
bool Through(const RigLoop& loop, int child)
{
  return loop.a == child || loop.b == child;
}

// "roof -> a -> b -> roof misses by ...": one loop, as a reason names it.
std::string DescribeLoop(const RigLoop& loop, const std::vector<std::string>& frames)
{
  // The lookups are unchecked, so the frames must cover the parent and both children.
  return frames[0] + " -> " + frames[loop.a] + " -> " + frames[loop.b] + " -> " + frames[0] + " misses by " +
         FormatNumber("%.2f", loop.translation_cm) + " cm and " + FormatNumber("%.3f", loop.rotation_deg) + " deg, " +
         FormatNumber("%.2f", loop.allowed_cm) + " cm and " + FormatNumber("%.3f", loop.allowed_deg) + " deg allowed";
}
}  // namespace

std::string LoopReason(int child, const std::vector<RigLoop>& loops, const std::vector<std::string>& frames)
{
  std::string reason =
      "its loops do not close: its registration disagrees with its neighbours' beyond what "
      "their bounds explain (";
  bool first = true;
  for (const RigLoop& loop : loops)
  {
    if (!Through(loop, child))
      continue;
    // The separator goes before each loop but the first one described, not the first in the list,
    // since loops that miss the child are skipped.
    reason += (first ? "" : "; ") + DescribeLoop(loop, frames);
    first = false;
  }
  return reason + ")";
}

// Explains a child blamed on a single open loop. The witnesses are its neighbours among the edges
// that remain once that loop's three registrations are set aside.
std::string SingledReason(const RigBlame::Singled& singled, const std::vector<RigLoop>& loops,
                          const std::vector<std::string>& frames)
{
  std::string loop_text;
  // The child may be either end of the loop, so both are tested without regard to order. If
  // several loops join the pair, the last is quoted.
  for (const RigLoop& loop : loops)
    if (Through(loop, singled.child) && Through(loop, singled.partner))
      loop_text = DescribeLoop(loop, frames);
  return "a loop through it does not close and the rest of the rig points at its calibration against the parent: " +
         loop_text + "; " + frames[singled.partner] +
         "'s calibration and the edge between them agree with the rest, "
         "and its edges with " +
         NeighbourNames(singled.witnesses, frames) + " put it " + FormatNumber("%.2f", singled.apart.translation_cm) +
         " cm and " + FormatNumber("%.3f", singled.apart.rotation_deg) +
         " deg away, beyond what their 95 % bounds together allow";
}

// JudgeByRig passes the verdict's first failing reason as the child's own, before it overwrites
// the list with this sentence.
std::string DescribePinnedByRig(const std::string& neighbours, const std::string& own_reason, const Refinement& by_rig)
{
  return "pinned by the rig through " + neighbours + ": its own scene leaves it free (" + own_reason +
         "), the joint solve of every edge pins it: " + DescribeBounds(by_rig);
}

// The figures are the step between the pairwise and the joint pose. JudgeByRig asks for this text
// only once that step exceeds its chi-square limit.
std::string DescribeRigDisagreement(const std::string& neighbours, const RigDisagreement& disagreement)
{
  return "its calibration against the parent and the rig's joint solve (through " + neighbours + ") disagree by " +
         FormatNumber("%.2f", disagreement.translation_cm) + " cm and " +
         FormatNumber("%.3f", disagreement.rotation_deg) + " deg, beyond what their 95 % bounds together allow";
}

// FailByLoops applies this to each earlier reason for a pass, so none of them reads as a cause of
// the failure.
std::string DescribePassAgainstTheParent(const std::string& reason)
{
  return "against the parent alone it would pass: " + reason;
}

// Searching backwards from position 0 can match only at the very start, so this is a prefix test.
// A reason opening with the pinned phrase follows a comma; others follow a colon.
std::string DescribePassButForTheRig(const std::string& reason)
{
  // The reason that the rig pinned it reads on as one sentence; the others are what it rests on besides.
  const std::string pinned = "pinned by the rig through ";
  return "but for that disagreement it would pass" + std::string(reason.rfind(pinned, 0) == 0 ? ", " : ": ") + reason;
}

// FailByLoops uses this only when the verdict has no advice yet.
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

// In YAML a # after a space starts a comment, so this can share a line with a key.
std::string JointPoseComment()
{
  return "# the pose that agrees best with every edge of the rig";
}
}  // namespace ostrel
