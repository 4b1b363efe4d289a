/*
 * Measures how far the estimates of a window scatter around their mean, in translation and
 * rotation, and decides whether that scatter is small enough.
 */
#include "ostrel/core/estimate_quality.h"

#include <cmath>

#include <Eigen/Geometry>
#include <Eigen/SVD>

namespace ostrel
{
EstimateSpread MeasureSpread(const WindowEstimates& estimates)
{
  EstimateSpread spread;
  spread.estimates = static_cast<int>(estimates.size());
  if (estimates.empty())
    return spread;
  Eigen::Matrix4d mean = Eigen::Matrix4d::Zero();
  for (const auto& estimate : estimates)
  {
    spread.converged += estimate.converged ? 1 : 0;
    spread.mean_fitness_score += estimate.fitness_score / estimates.size();
    mean += estimate.T_parent_child.cast<double>() / estimates.size();
  }
  // An average of rotation matrices is generally no rotation itself, so the nearest one serves as
  // the centre.
  const Eigen::Matrix3d mean_rotation = NearestRotation(mean.cast<float>());

  Eigen::Vector3d squared = Eigen::Vector3d::Zero();
  double squared_angle = 0.0;
  for (const auto& estimate : estimates)
  {
    squared += (estimate.T_parent_child.block<3, 1>(0, 3).cast<double>() - mean.block<3, 1>(0, 3)).cwiseAbs2();
    const Eigen::AngleAxisd offset(mean_rotation.transpose() * NearestRotation(estimate.T_parent_child));
    squared_angle += offset.angle() * offset.angle();
  }
  // Divides by n, not n - 1, and turns metres into centimetres: x values of 0.01 and 0.03 give 1
  // cm.
  spread.translation_stddev_cm = 100.0 * (squared / estimates.size()).cwiseSqrt();
  spread.rotation_rms_deg = std::sqrt(squared_angle / estimates.size()) * 180.0 / M_PI;
  return spread;
}

bool IsTrustworthy(const EstimateSpread& spread)
{
  // The worst single axis decides, and a value exactly at a limit still passes.
  return spread.translation_stddev_cm.maxCoeff() <= kTrustedTranslationCm &&
         spread.rotation_rms_deg <= kTrustedRotationDeg;
}
}  // namespace ostrel
