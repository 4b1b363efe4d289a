/*
 * Turns refinement results and guess distances into the English used in verdicts and messages. The
 * inputs are in metres and radians, apart from GuessDistance, whose angles are already in degrees,
 * and the conversion to centimetres and degrees happens here while formatting. Several functions
 * return fragments that others build into a sentence, so a change of wording in one shows up in
 * its callers' text.
 */
#include "ostrel/core/refinement/describe_refinement.h"

#include <cmath>

#include "ostrel/core/pose.h"
#include "ostrel/core/verdict/describe_verdict.h"

namespace ostrel
{
namespace
{

std::string BoundText(int axis, double bound)
{
  // The axis number decides the unit: from roll on the bound is in radians, before it in metres. A
  // bound of 0.0123 on x reads "x 1.23 cm".
  const bool angle = axis >= kBoundRoll;
  return BoundAxisName(axis) + " " +
         (angle ? FormatNumber("%.3f", bound / kDeg) + " deg" : FormatNumber("%.2f", 100.0 * bound) + " cm");
}

}  // namespace

// An empty list gives an empty string, which DescribeBounds takes to mean that nothing is
// unpinned.
std::string AxisNames(const std::vector<int>& axes)
{
  std::string names;
  for (const int axis : axes)
    names += (names.empty() ? "" : ", ") + AxisName(axis);
  return names;
}

std::string BoundAxisName(int axis)
{
  // The order must match Refinement::bound95, which is indexed by the same number.
  static const char* const kNames[] = {"x", "y", "z", "roll", "pitch", "yaw"};
  return axis >= 0 && axis < 6 ? kNames[axis] : "";
}

std::string DescribeRefinement(const Refinement& refinement)
{
  if (!refinement.converged)
    return "the refinement from the mean did not settle (" + std::to_string(refinement.matched_points) +
           " points on the parent's surfaces): the result is the mean";
  return "refined from the mean on " + std::to_string(refinement.scenes) +
         (refinement.scenes == 1 ? " scene" : " scenes") + ": moved " +
         FormatNumber("%.2f", 100.0 * refinement.moved_m()) + " cm and " +
         FormatNumber("%.3f", refinement.moved_rad() / kDeg) + " deg, " + std::to_string(refinement.matched_points) +
         " points on the parent's surfaces, rms " + FormatNumber("%.1f", 100.0 * refinement.residual_rms) + " cm";
}

std::string DescribeBounds(const Refinement& refinement)
{
  std::string text = "95 % bounds:";
  // An infinite bound marks an axis the fit could not limit, so it is put in words instead of
  // being formatted as a number.
  for (int axis = 0; axis < 6; ++axis)
    text +=
        (axis == 0 ? " " : ", ") + (std::isfinite(refinement.bound95[axis]) ? BoundText(axis, refinement.bound95[axis])
                                                                            : BoundAxisName(axis) + " unbounded");
  // This list comes from Refinement::pinned, which looks at the parent's axes and may accept the
  // pose in another frame, not from the bounds printed above. A wide bound can therefore stand in
  // the text without its axis being named here.
  const std::string unpinned = AxisNames(UnpinnedAxes(refinement));
  return unpinned.empty() ? text : text + "; not pinned: " + unpinned;
}

std::string DescribeUnpinned(const Refinement& refinement)
{
  // Expects at least one unpinned axis, or the sentence has a gap; AddRefinementToVerdict returns
  // early when there is none. The limits quoted are the constants pinned() compares with.
  return "the scene does not pin the child " + AxisNames(UnpinnedAxes(refinement)) + " to within " +
         FormatNumber("%.0f", 100.0 * kUnpinnedM) + " cm or " + FormatNumber("%.1f", kUnpinnedRad / kDeg) +
         " deg: " + DescribeBounds(refinement);
}

std::string UnpinnedAdvice()
{
  // A plane only fixes the child across itself: flat ground alone settles height and tilt but
  // leaves x, y and the turn about the vertical free.
  return "calibrate where both sensors see surfaces that face along every axis (walls in more "
         "than one direction, posts, the ground), or with the rig moved between pairs so that "
         "several scenes are used together";
}

std::string DescribeGuessDistance(const GuessDistance& distance)
{
  // Both distances are given even when only one is beyond its tolerance.
  return FormatNumber("%.2f", distance.translation_m) + " m and " + FormatNumber("%.1f", distance.rotation_deg) +
         " deg from the guess, beyond guess_tolerance_m " + FormatNumber("%g", distance.tolerance_m) +
         " / guess_tolerance_deg " + FormatNumber("%g", distance.tolerance_deg);
}

std::string DescribeRegistrationBeyondGuess(int count, const GuessDistance& distance)
{
  return "the registration of pair " + std::to_string(count) + " ended " + DescribeGuessDistance(distance) +
         ": such a run counts as not converged, and the estimate stays where it was";
}

std::string DescribeHeldAxes(const std::vector<int>& axes)
{
  return "the scene leaves the child free " + AxisNames(axes) +
         ": the answer keeps the guess there instead of sliding along it";
}

std::string DescribeRefinementBeyondGuess(const GuessDistance& distance, bool mean_outside)
{
  return "the refined answer ended " + DescribeGuessDistance(distance) + ": the answer is " +
         (mean_outside ? "the guess (the mean too lay beyond it)" : "the mean");
}

std::string GuessToleranceAdvice()
{
  return "if the guess may be further off, raise guess_tolerance_m and guess_tolerance_deg";
}
}  // namespace ostrel
