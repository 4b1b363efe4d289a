#ifndef OSTREL_CORE_SEARCH_SEARCH_H
#define OSTREL_CORE_SEARCH_SEARCH_H

#include <string>

#include <Eigen/Core>

#include "ostrel/core/config.h"
#include "ostrel/core/pose.h"
#include "ostrel/core/registration/registration.h"
#include "ostrel/core/verdict/verdict.h"

namespace ostrel
{
// Where a global search puts the child when nothing is known of its mounting.
struct SearchResult
{
  Eigen::Matrix4f T_parent_child = Eigen::Matrix4f::Identity();
  Pose pose;                 // the same transform, as a mounting
  Verdict verdict;           // of the best candidate, with its evidence on the (thinned) child
  double credibility = 0.0;  // the verdict's ranking figure of it
  bool credible = false;     // it passes the verdict; otherwise do not seed with it
  double seconds = 0.0;      // wall time of the search
  int candidates = 0;        // starting rotations tried
  int threads = 1;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Finds the child's pose in the parent frame from one pair, with no guess:
// coarse registrations from rotations spread over all of SO(3), the best few
// refined and kept side by side until they settle, ranked by the verdict.
// Uses `config.search_threads` threads (0: all cores).
SearchResult FindMounting(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, const Config& config);
// The same, measuring against the parent with the scorer `kept` holds (or builds) for it.
SearchResult FindMounting(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, const Config& config,
                          KeptScorer& kept);
}  // namespace ostrel

#endif  // OSTREL_CORE_SEARCH_SEARCH_H
