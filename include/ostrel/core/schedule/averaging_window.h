#ifndef OSTREL_CORE_SCHEDULE_AVERAGING_WINDOW_H
#define OSTREL_CORE_SCHEDULE_AVERAGING_WINDOW_H

#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "ostrel/core/estimate_quality.h"
#include "ostrel/core/registration/registration.h"

namespace ostrel
{
// Pairs below this count are registered; from kFirstAveragedCount on their
// estimates are averaged, and at kRegisteredPairs the mean is formed.
constexpr int kRegisteredPairs = 100;
constexpr int kFirstAveragedCount = 51;
constexpr int kAveragedEstimates = kRegisteredPairs - kFirstAveragedCount;

// The estimates of counts kFirstAveragedCount to kRegisteredPairs - 1, summed
// as they come, with what their registrations reported.
class AveragingWindow
{
public:
  void Add(const Eigen::Matrix4f& T_parent_child, const Registration& registration);
  // Their element-wise mean.
  Eigen::Matrix4f Mean() const { return sum_ / static_cast<float>(kAveragedEstimates); }
  const WindowEstimates& estimates() const { return estimates_; }
  // The estimates as they are at a measured time offset, one for each, in order: the spread is judged on these.
  void TakeAt(const std::vector<Eigen::Matrix4f, Eigen::aligned_allocator<Eigen::Matrix4f>>& estimates);

private:
  Eigen::Matrix4f sum_ = Eigen::Matrix4f::Zero();
  WindowEstimates estimates_;

public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
}  // namespace ostrel

#endif  // OSTREL_CORE_SCHEDULE_AVERAGING_WINDOW_H
