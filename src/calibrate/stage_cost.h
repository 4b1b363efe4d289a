#ifndef OSTREL_CALIBRATE_STAGE_COST_H
#define OSTREL_CALIBRATE_STAGE_COST_H

#include <cstddef>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "ostrel/core/registration/registration.h"

namespace ostrel_calibrate
{
// What this machine takes, as the run starts, for the two steps the refinement
// and the verdict at the mean are made of, on one thread: putting a parent
// point into a search tree, and finding the parent point nearest to a child
// point that lies on the parent's scene.
struct MatchingCost
{
  double seconds_per_tree_point = 0.0;
  double seconds_per_query = 0.0;
};

// Times both steps on a sample of the first pair (every fourth parent point,
// every fourth child point thinned at `voxel_size` and put where `T_parent_child`
// puts it), a few milliseconds; the best of a few tries, as another process
// may take the core in the middle of one. `judged_child_points` gets the
// child's points thinned at `voxel_size`, as the verdict measures them.
MatchingCost ProbeMatching(const ostrel::Cloud& parent, const ostrel::Cloud& child,
                           const Eigen::Matrix4f& T_parent_child, double voxel_size,
                           std::size_t* judged_child_points = nullptr);

// One scene the refinement registers: the points its tree holds, and the points it matches onto them.
struct SceneSize
{
  std::size_t tree_points = 0;
  std::size_t matched_points = 0;
};

// What the refinement and the verdict at the mean will work through, known once the first pair is registered.
struct MeanStageWork
{
  std::vector<SceneSize> refined;  // empty: the refinement does not run (a driving rig)
  std::size_t judged_parent_points = 0;
  std::size_t judged_child_points = 0;
  bool scorer_built = false;  // the search already built the verdict's scorer of this parent
  int threads = 1;            // the verdict's measurements share them
};

// How long the refinement and the verdict at the mean will take, in seconds.
double MeanStageSeconds(const MeanStageWork& work, const MatchingCost& cost);

// How long the registrations between two children of a rig take on one thread, in seconds: in each scene
// both share, how much each sees of the other and each registered onto the other's surfaces.
// `scene_points` holds the two children's point counts in each scene.
double EdgeSeconds(const std::vector<std::pair<std::size_t, std::size_t>>& scene_points, const MatchingCost& cost);

// How long `edges` edges of `edge_seconds` each take side by side on `threads` threads: in rounds of one
// edge a thread, an edge's two ways on two threads where there are threads to spare as it starts.
double EdgesWallSeconds(int edges, double edge_seconds, int threads);
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_STAGE_COST_H
