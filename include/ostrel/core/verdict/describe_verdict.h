#ifndef OSTREL_CORE_VERDICT_DESCRIBE_VERDICT_H
#define OSTREL_CORE_VERDICT_DESCRIBE_VERDICT_H

#include <string>

#include "ostrel/core/describe.h"
#include "ostrel/core/motion/ego_motion.h"
#include "ostrel/core/verdict/verdict.h"

namespace ostrel
{
// The verdict's figures in the words users read (the pieces every concern's
// sentences share are in describe.h).

// A measured value and the bar it is held to, printed with at least their own
// decimals and as many more (up to 6) as it takes for the printed value to lie
// on the same side of the printed bar as the value itself: no "13 % (at least 13 % needed)".
struct ComparedNumbers
{
  std::string value;
  std::string bar;
};
ComparedNumbers CompareNumbers(double value, int value_decimals, double bar, int bar_decimals);

// Fills the verdict's reasons, reasons_if_pinned and advice from what its
// rules found (`verdict.pass` already set), the evidence they were found on,
// and how the rig moved.
void DescribeVerdict(const VerdictFindings& findings, const AlignmentEvidence& evidence,
                     const AlignmentSettings& settings, const MotionSummary& motion, Verdict& verdict);

// `advice` after what `verdict` advises already, if anything.
void AppendAdvice(const std::string& advice, Verdict& verdict);

// The reason of an answer its scenes pin together where the judged pair alone
// left it free (`free_reason`): how many scenes, and the loosest axis with its sharpness.
std::string DescribePinnedByScenes(int scenes, const std::string& free_reason, int loosest_axis,
                                   double loosest_sharpness);

// What a failed fit's advice starts with where the search was not run; `no_guess`: the guess was all zeros.
std::string SearchAdvice(bool no_guess);
}  // namespace ostrel

#endif  // OSTREL_CORE_VERDICT_DESCRIBE_VERDICT_H
