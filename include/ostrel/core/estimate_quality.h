#ifndef OSTREL_CORE_ESTIMATE_QUALITY_H
#define OSTREL_CORE_ESTIMATE_QUALITY_H

#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "ostrel/core/pose.h"

namespace ostrel
{
// One estimate of the averaging window, with what its registration reported.
struct WindowEstimate
{
  Eigen::Matrix4f T_parent_child;
  bool converged;
  double fitness_score;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
typedef std::vector<WindowEstimate, Eigen::aligned_allocator<WindowEstimate>> WindowEstimates;

// How well the averaged estimates agree.
struct EstimateSpread
{
  int estimates = 0;
  int converged = 0;
  double mean_fitness_score = 0.0;
  Eigen::Vector3d translation_stddev_cm = Eigen::Vector3d::Zero();  // per axis
  double rotation_rms_deg = 0.0;  // rms angle between each estimate and the mean rotation
};

// Spreads above these make the mean not worth trusting.
constexpr double kTrustedTranslationCm = 2.0;
constexpr double kTrustedRotationDeg = 0.2;

EstimateSpread MeasureSpread(const WindowEstimates& estimates);

bool IsTrustworthy(const EstimateSpread& spread);
}  // namespace ostrel

#endif  // OSTREL_CORE_ESTIMATE_QUALITY_H
