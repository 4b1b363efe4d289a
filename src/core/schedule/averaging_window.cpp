/*
 * Collects registered poses, keeping a running matrix sum beside the single estimates with their
 * convergence flag and fitness score.
 */
#include "ostrel/core/schedule/averaging_window.h"

namespace ostrel
{
void AveragingWindow::Add(const Eigen::Matrix4f& T_parent_child, const Registration& registration)
{
  sum_ += T_parent_child;
  estimates_.push_back({T_parent_child, registration.converged, registration.fitness_score});
}

// Needs at least as many poses as were added, in the same order; flags, scores and sum_ stay as
// they were.
void AveragingWindow::TakeAt(const std::vector<Eigen::Matrix4f, Eigen::aligned_allocator<Eigen::Matrix4f>>& estimates)
{
  for (std::size_t i = 0; i < estimates_.size(); ++i)
    estimates_[i].T_parent_child = estimates[i];
}
}  // namespace ostrel
