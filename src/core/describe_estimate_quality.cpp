/*
 * Puts the spread of the averaged estimates, and the warning for a spread that is too wide, into
 * words.
 */
#include "ostrel/core/describe_estimate_quality.h"

#include <cstdio>

namespace ostrel
{
std::string DescribeSpread(const EstimateSpread& spread)
{
  char text[256];
  // The number of estimates is passed twice, since it also closes the "converged" count; arguments
  // must keep the order of the format.
  std::snprintf(text, sizeof text,
                "Averaged %d estimates: spread x %.2f cm, y %.2f cm, z %.2f cm, rotation %.3f deg; "
                "%d of %d converged; mean fitness score %g",
                spread.estimates, spread.translation_stddev_cm.x(), spread.translation_stddev_cm.y(),
                spread.translation_stddev_cm.z(), spread.rotation_rms_deg, spread.converged, spread.estimates,
                spread.mean_fitness_score);
  return text;
}

std::string SpreadWarning()
{
  char text[256];
  // Prints the same limits that IsTrustworthy compares against, so the text follows when they
  // change.
  std::snprintf(text, sizeof text,
                "The averaged estimates disagree by more than %.0f cm or %.1f deg: the result is not trustworthy. "
                "A better initial guess, a larger ndt_resolution or more overlap between the two sensors usually "
                "helps.",
                kTrustedTranslationCm, kTrustedRotationDeg);
  return text;
}
}  // namespace ostrel
