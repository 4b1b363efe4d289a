#include "ostrel/core/motion/time_offset.h"

#include <algorithm>
#include <cmath>

#include <Eigen/LU>

#include "ostrel/core/estimate_quality.h"

namespace ostrel
{
namespace
{
// Metres a radian weighs: as much as the bars a trusted result stays under weigh them.
constexpr double kMetresPerRadian = (kTrustedTranslationCm / 100.0) / (kTrustedRotationDeg * M_PI / 180.0);
constexpr double kDerivativeStep = 0.001;  // s
constexpr double kLargestLead = 0.2;       // s, two sweeps: beyond it the clouds would not have paired
constexpr int kIterations = 4;             // the disagreement is all but linear in the lead

typedef std::vector<Eigen::Matrix4f, Eigen::aligned_allocator<Eigen::Matrix4f>> Transforms;

// Where the parent is `seconds` after pair `at`'s stamp, in its frame then:
// each interval ahead at the motion measured over it, before the stamp at the pair's own.
Eigen::Matrix4f PathAhead(const CompensatedPairs& pairs, const RigMotion& after_last, std::size_t at, double seconds)
{
  if (seconds <= 0.0)
    return MotionOver(pairs[at].motion, seconds);
  Eigen::Matrix4f pose = Eigen::Matrix4f::Identity();
  for (std::size_t next = at + 1; seconds > 0.0; ++next)
  {
    const RigMotion& motion = next < pairs.size() ? pairs[next].motion : after_last;
    const double step = motion.interval > 0.0 ? std::min(seconds, motion.interval) : seconds;
    pose = pose * MotionOver(motion, step);
    seconds -= step;
  }
  return pose;
}

// The pair's estimate as it would have been had its child truly started `lead` after the parent's stamp.
Eigen::Matrix4f TakenBack(const CompensatedPairs& pairs, const RigMotion& after_last, std::size_t at, double lead)
{
  const CompensatedPair& pair = pairs[at];
  // What deskewing left of the parent's sweep, and where the child's really was against where it was put.
  const Eigen::Matrix4f parent_left =
      MotionOver(pair.motion, pair.parent_time) * PathAhead(pairs, after_last, at, pair.parent_time).inverse();
  const Eigen::Matrix4f child_left = PathAhead(pairs, after_last, at, lead + pair.child_time) *
                                     MotionOver(pair.motion, pair.lead + pair.child_time).inverse();
  return (parent_left * child_left).inverse() * pair.estimate;
}

Transforms AllTakenBack(const CompensatedPairs& pairs, const RigMotion& after_last, double lead)
{
  Transforms taken_back;
  for (std::size_t at = 0; at < pairs.size(); ++at)
    taken_back.push_back(TakenBack(pairs, after_last, at, lead));
  return taken_back;
}

// The schedule's own mean: element by element.
Eigen::Matrix4f MeanOf(const Transforms& transforms)
{
  Eigen::Matrix4f sum = Eigen::Matrix4f::Zero();
  for (const Eigen::Matrix4f& transform : transforms)
    sum += transform;
  return sum / static_cast<float>(transforms.size());
}

// Translation and rotation (weighed) of a near-identity transform.
Eigen::Matrix<double, 6, 1> Deviation(const Eigen::Matrix4f& near_identity)
{
  const Eigen::Matrix4d a = near_identity.cast<double>();
  Eigen::Matrix<double, 6, 1> deviation;
  deviation.head<3>() = a.block<3, 1>(0, 3);
  deviation.tail<3>() =
      0.5 * kMetresPerRadian * Eigen::Vector3d(a(2, 1) - a(1, 2), a(0, 2) - a(2, 0), a(1, 0) - a(0, 1));
  return deviation;
}

// How far each pair, taken back to `lead`, lies from the mean of them all.
Eigen::VectorXd Disagreement(const CompensatedPairs& pairs, const RigMotion& after_last, double lead)
{
  const Transforms taken_back = AllTakenBack(pairs, after_last, lead);
  const Eigen::Matrix4f mean_inverse = MeanOf(taken_back).inverse();
  Eigen::VectorXd residuals(6 * static_cast<Eigen::Index>(pairs.size()));
  for (std::size_t at = 0; at < taken_back.size(); ++at)
    residuals.segment<6>(6 * static_cast<Eigen::Index>(at)) = Deviation(taken_back[at] * mean_inverse);
  return residuals;
}

double MeanLead(const CompensatedPairs& pairs)
{
  double sum = 0.0;
  for (const CompensatedPair& pair : pairs)
    sum += pair.lead;
  return sum / static_cast<double>(pairs.size());
}
}  // namespace

TimeOffsetFit FitTimeOffset(const CompensatedPairs& pairs, const RigMotion& after_last)
{
  TimeOffsetFit fit;
  // Each pair weighs six numbers and the fit takes seven (the lead and a mounting).
  if (pairs.size() < 3)
    return fit;
  double lead = MeanLead(pairs);
  Eigen::VectorXd slope;
  for (int iteration = 0; iteration < kIterations; ++iteration)
  {
    const Eigen::VectorXd residuals = Disagreement(pairs, after_last, lead);
    slope = (Disagreement(pairs, after_last, lead + kDerivativeStep) -
             Disagreement(pairs, after_last, lead - kDerivativeStep)) /
            (2.0 * kDerivativeStep);
    const double steepness = slope.squaredNorm();
    if (!(steepness > 0.0))
      return fit;
    lead = std::clamp(lead - slope.dot(residuals) / steepness, -kLargestLead, kLargestLead);
  }
  const Eigen::VectorXd residuals = Disagreement(pairs, after_last, lead);
  const double freedom = static_cast<double>(residuals.size()) - 7.0;
  fit.lead = lead;
  fit.motion_spread = slope.norm() / std::sqrt(static_cast<double>(pairs.size()));
  fit.standard_error = std::sqrt(residuals.squaredNorm() / freedom) / slope.norm();
  fit.observable = fit.motion_spread >= kMinMotionSpread && fit.standard_error <= kMaxLeadStandardError &&
                   std::abs(lead) < kLargestLead;
  if (fit.observable)
  {
    fit.estimates = AllTakenBack(pairs, after_last, lead);
    fit.mounting = MeanOf(fit.estimates);
  }
  return fit;
}
}  // namespace ostrel
