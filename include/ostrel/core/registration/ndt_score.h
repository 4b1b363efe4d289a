#ifndef OSTREL_CORE_REGISTRATION_NDT_SCORE_H
#define OSTREL_CORE_REGISTRATION_NDT_SCORE_H

namespace ostrel
{
// The constants of NDT's score: each cell's mixture of a normal and a uniform
// distribution fitted by a Gaussian, score = -d1 exp(-d2 x' C^-1 x / 2).
struct NdtScoreConstants
{
  double d1;
  double d2;
};

// PCL's formula, for cells of side `resolution` (m) and a share `outlier_ratio`
// of points taken as outliers. The registration and the verdict both score
// with it, so that their likelihoods are the same figure.
NdtScoreConstants NdtScoreConstantsFor(double resolution, double outlier_ratio);

// The outlier ratio PCL's NDT starts with, which the registration keeps.
double DefaultNdtOutlierRatio();
}  // namespace ostrel

#endif  // OSTREL_CORE_REGISTRATION_NDT_SCORE_H
