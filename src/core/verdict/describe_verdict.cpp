/*
 * Turns the findings of a judged pair into the sentences a user reads. DescribeVerdict gathers
 * failed facts first, then failed evidence, then a free axis, and closes with the measured fit on
 * a pass or with advice on a failure. Nothing is judged here: the findings and verdict.pass must
 * be settled before the call. Values that failed a bar are printed through CompareNumbers, so that
 * rounding does not hide the failure. PinByScenes and AdviseSearch later rework the text, so the
 * order of reasons and the open endings of some phrases matter.
 */
#include "ostrel/core/verdict/describe_verdict.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ostrel/core/estimate_quality.h"

namespace ostrel
{
namespace
{
std::string DescribeMotion(const MotionFindings& findings, const MotionSummary& motion)
{
  const ComparedNumbers translation = CompareNumbers(findings.translation_cm, 1, kTrustedTranslationCm, 0);
  const ComparedNumbers rotation = CompareNumbers(findings.rotation_deg, 2, kTrustedRotationDeg, 1);
  // The bar that failed is printed so that its failure shows; the other as it always was.
  const ComparedNumbers& shown_translation =
      findings.moved_too_far
          ? translation
          : ComparedNumbers{FormatNumber("%.1f", findings.translation_cm), FormatNumber("%.0f", kTrustedTranslationCm)};
  // One branch is a named object and the other a temporary, so the conditional yields a temporary;
  // binding it to a const reference keeps it alive until the function returns.
  const ComparedNumbers& shown_rotation =
      findings.turned_too_far
          ? rotation
          : ComparedNumbers{FormatNumber("%.2f", findings.rotation_deg), FormatNumber("%.1f", kTrustedRotationDeg)};
  // One pair left uncompensated makes this false. The deskewed count below is held against the
  // same number of pairs.
  const bool offset_done = motion.offset_compensated_pairs == motion.offset_pairs;
  const bool deskew_done = motion.deskewed_pairs == motion.offset_pairs;
  // A correction of exactly zero stands for none measured; any other value selects the wording
  // that adds it to the stamp offset, e.g. 0.020 s and 0.005 s print as 25.0 ms.
  const bool measured = motion.measured_correction != 0.0;
  const std::string offset =
      measured
          ? "the child's sweeps " + FormatNumber("%.1f", 1000.0 * (motion.stamp_offset + motion.measured_correction)) +
                " ms after the parent's (measured from the drive, compensated)"
          : "the child's stamps " + FormatNumber("%.1f", 1000.0 * motion.stamp_offset) + " ms after the parent's" +
                (offset_done ? " (compensated)" : "");
  const std::string sweeps = deskew_done ? "the sweeps deskewed" : "unsynchronised sweeps";
  return "the rig moved while recording (" + FormatNumber("%.1f", motion.speed) + " m/s, turning " +
         FormatNumber("%.1f", motion.turn_rate * 180.0 / M_PI) + " deg/s): with " + offset + " and " + sweeps +
         ", the scene moves " + shown_translation.value + " cm and " + shown_rotation.value +
         " deg between the clouds of a pair, more than the " + shown_translation.bar + " cm or " + shown_rotation.bar +
         " deg a result may be off";
}

// The checks are independent, so several reasons can appear together; the result is empty when no
// fact failed.
std::vector<std::string> FactFailures(const VerdictFindings& findings, const MotionSummary& motion)
{
  std::vector<std::string> failures;
  if (findings.same_frame)
    failures.push_back("both clouds are in the same frame: a sensor was paired with itself");
  if (findings.same_cloud)
    failures.push_back("both clouds hold the very same points: one sensor feeds both inputs");
  if (findings.motion.fails())
    failures.push_back(DescribeMotion(findings.motion, motion));
  // The finding is only a flag, so the sentence can name the bars but not the spread itself.
  if (findings.spread_too_wide)
    failures.push_back("the averaged estimates disagree by more than " + FormatNumber("%.0f", kTrustedTranslationCm) +
                       " cm or " + FormatNumber("%.1f", kTrustedRotationDeg) + " deg: registration had not settled");
  return failures;
}

// The shares have different bases: of 1000 child points with 800 observed and 600 of those
// inliers, it prints 75 % within reach and 80 % of all observed. The see-through share counts only
// points in whose direction the parent has a return.
std::string DescribeFit(const AlignmentEvidence& evidence, const AlignmentSettings& settings)
{
  return FormatNumber("%.0f", 100.0 * evidence.inlier_share) + " % of the child's points the parent observes (" +
         FormatNumber("%.0f", 100.0 * evidence.observed_share) + " % of all) lie within " +
         FormatNumber("%.2f", settings.inlier_distance) + " m of a parent point, NDT likelihood " +
         FormatNumber("%.2f", evidence.ndt_likelihood) + " (" +
         FormatNumber("%.0f", 100.0 * evidence.likelihood_ratio) + " % of the parent's own), " +
         FormatNumber("%.1f", 100.0 * evidence.see_through_share) + " % where the parent sees through";
}

// Which of the two fit bars failed, each with what it needs.
std::string FailedFitBars(const VerdictFindings& findings, const AlignmentSettings& settings)
{
  std::vector<std::string> bars;
  if (findings.inlier_share)
  {
    // Scaled to percent before comparing, so the digits are chosen for what is printed: 0.598
    // against a bar of 0.6 reads 59.8 and 60.0, not 60 and 60.
    const ComparedNumbers share =
        CompareNumbers(100.0 * findings.inlier_share->value, 0, 100.0 * findings.inlier_share->bar, 0);
    bars.push_back("only " + share.value + " % of the child's points the parent observes lie within " +
                   FormatNumber("%.2f", settings.inlier_distance) + " m of a parent point (at least " + share.bar +
                   " % needed)");
  }
  if (findings.likelihood_ratio)
  {
    const ComparedNumbers ratio =
        CompareNumbers(100.0 * findings.likelihood_ratio->value, 0, 100.0 * findings.likelihood_ratio->bar, 0);
    bars.push_back("the NDT likelihood is only " + ratio.value + " % of the parent's own (at least " + ratio.bar +
                   " % needed)");
  }
  std::string text;
  for (const std::string& bar : bars)
    text += (text.empty() ? "" : " and ") + bar;
  return text;
}

std::vector<std::string> EvidenceFailures(const VerdictFindings& findings, const AlignmentEvidence& evidence,
                                          const AlignmentSettings& settings)
{
  std::vector<std::string> failures;
  if (findings.sensor_distance)
  {
    const ComparedNumbers distance =
        CompareNumbers(findings.sensor_distance->value, 2, findings.sensor_distance->bar, 2);
    failures.push_back("the result puts the sensors " + distance.value + " m apart, farther than the plausible " +
                       distance.bar + " m");
  }
  // Too few observed points make the fit figures meaningless, so this reason replaces the fit
  // reason instead of joining it.
  if (findings.observed_share)
    failures.push_back(
        "only " +
        CompareNumbers(100.0 * findings.observed_share->value, 1, 100.0 * findings.observed_share->bar, 1).value +
        " % of the child's points lie where the parent observes: the two views share too little to judge the fit");
  else if (findings.inlier_share || findings.likelihood_ratio)
    failures.push_back("the child's points do not land on the parent's surfaces: " + FailedFitBars(findings, settings) +
                       " (measured: " + DescribeFit(evidence, settings) + ")");
  if (findings.see_through_share)
    failures.push_back(
        CompareNumbers(100.0 * findings.see_through_share->value, 1, 100.0 * findings.see_through_share->bar, 1).value +
        " % of the child's points lie where the parent sees through: the pose puts surfaces in space "
        "the parent saw empty");
  // Missing probes fail the verdict by themselves. This never joins the free axis reason, which
  // needs probed axes.
  if (findings.not_probed)
    failures.push_back("the axes were not probed, so a scene that leaves one free would go unnoticed");
  return failures;
}

// The first match wins: a closer guess cannot mend wrong inputs or a moving rig. speed_tolerated
// is filled in only when the motion failed, so it must not be read elsewhere. The last text starts
// with a verb because AdviseSearch may put its own phrase before it.
std::string Advice(const VerdictFindings& findings)
{
  if (findings.same_frame || findings.same_cloud)
    return "feed the parent and the child inputs from two different sensors";
  if (findings.motion.fails())
    return "record with the rig standing still, or driving straight and slower than " +
           FormatNumber("%.1f", findings.speed_tolerated) + " m/s";
  return "give a closer initial guess or a larger ndt_resolution, and calibrate where both sensors "
         "see the ground and walls in more than one direction";
}
}  // namespace

// Prints both numbers with as few decimals as still show which is larger. With 5.04 at one decimal
// and a bar of 5 at none, "5.0" and "5" look equal, so it goes on to "5.04" and "5.00".
ComparedNumbers CompareNumbers(double value, int value_decimals, double bar, int bar_decimals)
{
  // Ends the loop for numbers that differ by less than printing can show; they may then still read
  // as equal.
  constexpr int kMostDecimals = 6;
  const auto shown = [](double number, int decimals) {
    char format[16];
    std::snprintf(format, sizeof format, "%%.%df", decimals);
    return FormatNumber(format, number);
  };
  const auto side = [](double a, double b) { return (a > b) - (a < b); };
  // extra is a lower limit on the decimals, not an addition to them, so a number already printed
  // finer stays unchanged until extra passes its own count.
  for (int extra = 0;; ++extra)
  {
    const ComparedNumbers printed{shown(value, std::max(value_decimals, extra)),
                                  shown(bar, std::max(bar_decimals, extra))};
    // The printed text is read back, so the comparison is between the rounded numbers a reader
    // sees.
    const bool agrees = side(std::strtod(printed.value.c_str(), nullptr), std::strtod(printed.bar.c_str(), nullptr)) ==
                        side(value, bar);
    if (agrees || extra >= kMostDecimals)
      return printed;
  }
}

void DescribeVerdict(const VerdictFindings& findings, const AlignmentEvidence& evidence,
                     const AlignmentSettings& settings, const MotionSummary& motion, Verdict& verdict)
{
  verdict.reasons = FactFailures(findings, motion);
  const std::vector<std::string> evidence_failures = EvidenceFailures(findings, evidence, settings);
  verdict.reasons.insert(verdict.reasons.end(), evidence_failures.begin(), evidence_failures.end());
  if (findings.axis_free)
  {
    // All else holds: what another sensor of a rig pins may still make it pass.
    if (verdict.reasons.empty())
      verdict.reasons_if_pinned.push_back(DescribeFit(evidence, settings));
    // Added after the check for other reasons, which it would otherwise defeat, and last on a
    // failure, because PinByScenes takes the final reason as the one about the free axis.
    verdict.reasons.push_back("nothing both sensors see pins the child " + AxisName(evidence.weakest_axis) +
                              ": moving it that way barely changes the fit");
  }
  // A pass implies that no finding failed, so the list is still empty here and the axes were
  // probed, which makes weakest_axis meaningful.
  if (verdict.pass)
  {
    verdict.reasons.push_back(DescribeFit(evidence, settings));
    verdict.reasons.push_back(
        "every axis is pinned; the loosest is " + AxisName(evidence.weakest_axis) + ", where a small move costs " +
        FormatNumber("%.0f", 100.0 * evidence.axis_sharpness[evidence.weakest_axis]) + " % of the fit");
  }
  else
    verdict.advice = Advice(findings);
}

void AppendAdvice(const std::string& advice, Verdict& verdict)
{
  verdict.advice = verdict.advice.empty() ? advice : verdict.advice + "; " + advice;
}

// free_reason is a whole earlier reason, quoted inside the parentheses.
std::string DescribePinnedByScenes(int scenes, const std::string& free_reason, int loosest_axis,
                                   double loosest_sharpness)
{
  return "pinned by " + std::to_string(scenes) + " scenes together: the judged pair leaves it " + "free (" +
         free_reason + "), every axis is pinned in one of them; the loosest is " + AxisName(loosest_axis) +
         ", where a small move costs " + FormatNumber("%.0f", 100.0 * loosest_sharpness) + " % of the fit";
}

// Both texts end open, with "; " or ", or ", because the caller joins the existing advice directly
// behind them.
std::string SearchAdvice(bool no_guess)
{
  return no_guess ? "no initial guess was given (x ... yaw all 0): let the mounting be searched for with "
                    "auto_guess:=true (--auto-guess offline), or give a rough guess; "
                  : "let the mounting be searched for with auto_guess:=true (--auto-guess offline), or ";
}
}  // namespace ostrel
