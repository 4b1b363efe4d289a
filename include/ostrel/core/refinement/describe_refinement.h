#ifndef OSTREL_CORE_REFINEMENT_DESCRIBE_REFINEMENT_H
#define OSTREL_CORE_REFINEMENT_DESCRIBE_REFINEMENT_H

#include <string>
#include <vector>

#include "ostrel/core/refinement/guess_bound.h"
#include "ostrel/core/refinement/refinement.h"

namespace ostrel
{
// The refinement's figures in the words users read.

// "x", "y", "z", "roll", "pitch", "yaw".
std::string BoundAxisName(int axis);

// "refined from the mean on 1 scene: moved 0.42 cm and 0.013 deg, 8123 points on the parent's surfaces, rms 1.2 cm"
std::string DescribeRefinement(const Refinement& refinement);
// "95 % bounds: x 0.21 cm, y ..., yaw 0.010 deg", then "; not pinned: along x" where the scene leaves an axis free.
std::string DescribeBounds(const Refinement& refinement);

// The verdict's reason when the scene leaves axes unpinned, naming them ("along x", "about z") with the bounds.
std::string DescribeUnpinned(const Refinement& refinement);
// What helps a scene that leaves axes unpinned.
std::string UnpinnedAdvice();

// "along y, about x".
std::string AxisNames(const std::vector<int>& axes);

// "0.62 m and 3.1 deg from the guess, beyond guess_tolerance_m 0.5 / guess_tolerance_deg 5".
std::string DescribeGuessDistance(const GuessDistance& distance);
// What is said the first time a registration ends beyond the guess's tolerance.
std::string DescribeRegistrationBeyondGuess(int count, const GuessDistance& distance);
// The verdict's reason for the axes kept at the guess.
std::string DescribeHeldAxes(const std::vector<int>& axes);
// The verdict's reason when the refined answer ended beyond the guess's
// tolerance; `mean_outside`: the mean too, so the answer is the guess.
std::string DescribeRefinementBeyondGuess(const GuessDistance& distance, bool mean_outside);
// What helps when the answer ended beyond the guess's tolerance.
std::string GuessToleranceAdvice();
}  // namespace ostrel

#endif  // OSTREL_CORE_REFINEMENT_DESCRIBE_REFINEMENT_H
