#include "ostrel/core/registration/ndt_score.h"

#include <cmath>

#include <pcl/point_types.h>
#include <pcl/registration/ndt.h>

namespace ostrel
{
NdtScoreConstants NdtScoreConstantsFor(double resolution, double outlier_ratio)
{
  // computeTransformation of PCL 1.13, term for term: the registration's answer depends on these bits.
  const double c1 = 10 * (1 - outlier_ratio);
  const double c2 = outlier_ratio / std::pow(resolution, 3);
  const double d3 = -std::log(c2);
  const double d1 = -std::log(c1 + c2) - d3;
  const double d2 = -2 * std::log((-std::log(c1 * std::exp(-0.5) + c2) - d3) / d1);
  return {d1, d2};
}

double DefaultNdtOutlierRatio()
{
  static const double ratio = pcl::NormalDistributionsTransform<pcl::PointXYZI, pcl::PointXYZI>().getOulierRatio();
  return ratio;
}
}  // namespace ostrel
