#include "stage_cost.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "ostrel/core/bounds.h"
#include "ostrel/core/registration/nearest_points.h"

namespace ostrel_calibrate
{
namespace
{
// Every so many points of each cloud are probed: a few milliseconds on clouds of 100 000 points.
constexpr std::size_t kProbeStride = 4;
constexpr int kProbeTries = 3;

// A query on a whole parent's tree costs about twice one on the tree of every
// fourth point (its leaves hold denser points, more of them near the query),
// and building the whole tree a little more a point.
constexpr double kWholeTreeQuery = 2.0;
constexpr double kWholeTreeBuild = 1.2;

// The refinement matches every child point of every scene once an iteration,
// and fits the parent's plane at each point it first lands on. It takes 30 to
// 45 iterations on real pairs and 15 to 20 on a corner of the simulated car;
// too many costs less than too few, where the refinement is most of the run.
constexpr double kRefinementIterations = 35.0;
constexpr double kNormalFitsPerMatchedPoint = 2.0;  // in queries: twenty neighbours and a 3x3 eigen solve
// Between two children, only the points the other's occupied cubes may hold
// within reach are searched for: on the simulated car's corners, which see
// 19-38 % of each other, an edge took a sixth of what searching every point
// would (0.37 s for the six edges on one thread).
constexpr double kEdgePointsSearched = 0.17;

// The verdict's scorer of the parent (its grid, its tree, its range image) in tree points' time a point.
constexpr double kScorerPerParentPoint = 5.0;
// One measurement of the child in queries a point, and the measurements a verdict makes: the fit and
// twelve probes of the axes, shared out among the threads, and the fit's own figures on one.
constexpr double kMeasurementPerChildPoint = 0.5;
constexpr int kMeasurementsPerVerdict = 13;
constexpr double kMeasurementsOnOneThread = 2.0;

double SecondsSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

ostrel::Cloud EveryFewth(const ostrel::Cloud& cloud)
{
  ostrel::Cloud sample;
  for (std::size_t i = 0; i < cloud.size(); i += kProbeStride)
    if (ostrel::IsUsablePoint(cloud[i]))
      sample.push_back(cloud[i]);
  return sample;
}
}  // namespace

MatchingCost ProbeMatching(const ostrel::Cloud& parent, const ostrel::Cloud& child,
                           const Eigen::Matrix4f& T_parent_child, double voxel_size, std::size_t* judged_child_points)
{
  const ostrel::Cloud tree_points = EveryFewth(parent);
  const ostrel::Cloud::Ptr usable_child = ostrel::UsablePoints(child);
  ostrel::Cloud thinned;
  if (!usable_child->empty())
    ostrel::DownsampleCloud(usable_child, thinned, voxel_size);
  if (judged_child_points != nullptr)
    *judged_child_points = thinned.size();
  ostrel::Cloud queries = EveryFewth(thinned);
  for (ostrel::Point& point : queries)
    point.getVector3fMap() =
        T_parent_child.topLeftCorner<3, 3>() * point.getVector3fMap() + T_parent_child.topRightCorner<3, 1>();
  MatchingCost cost;
  if (tree_points.empty() || queries.empty())
    return cost;
  double build = std::numeric_limits<double>::infinity();
  double query = std::numeric_limits<double>::infinity();
  std::vector<int> indices;
  std::vector<float> squared;
  for (int attempt = 0; attempt < kProbeTries; ++attempt)
  {
    const auto started = std::chrono::steady_clock::now();
    const ostrel::NearestPoints tree(tree_points);
    build = std::min(build, SecondsSince(started));
    const auto querying = std::chrono::steady_clock::now();
    for (const ostrel::Point& point : queries)
      tree.Nearest(point, 1, indices, squared);
    query = std::min(query, SecondsSince(querying));
  }
  cost.seconds_per_tree_point = kWholeTreeBuild * build / static_cast<double>(tree_points.size());
  cost.seconds_per_query = kWholeTreeQuery * query / static_cast<double>(queries.size());
  return cost;
}

double MeanStageSeconds(const MeanStageWork& work, const MatchingCost& cost)
{
  double refinement = 0.0;
  for (const SceneSize& scene : work.refined)
    refinement += static_cast<double>(scene.tree_points) * cost.seconds_per_tree_point +
                  static_cast<double>(scene.matched_points) * cost.seconds_per_query *
                      (kRefinementIterations + kNormalFitsPerMatchedPoint);
  const double scorer = work.scorer_built ? 0.0
                                          : kScorerPerParentPoint * static_cast<double>(work.judged_parent_points) *
                                                cost.seconds_per_tree_point;
  const int threads = std::clamp(work.threads, 1, kMeasurementsPerVerdict);
  const double measurements = static_cast<double>(kMeasurementsPerVerdict) / threads + kMeasurementsOnOneThread;
  const double verdict = scorer + measurements * kMeasurementPerChildPoint *
                                      static_cast<double>(work.judged_child_points) * cost.seconds_per_query;
  return refinement + verdict;
}

double EdgeSeconds(const std::vector<std::pair<std::size_t, std::size_t>>& scene_points, const MatchingCost& cost)
{
  double seconds = 0.0;
  for (const auto& [a, b] : scene_points)
  {
    const double both = static_cast<double>(a + b);
    const double searched = kEdgePointsSearched * both;
    // How much each sees of the other: each in a tree, the other's points looked up in it.
    const double shares = both * cost.seconds_per_tree_point + searched * cost.seconds_per_query;
    // Each way: the one's tree, the other's points matched onto it every iteration. A sparse child onto
    // another's planes takes fewer iterations than onto its parent, each dearer a point: on the simulated
    // car's corners the edges took as long as the refinement's iterations would.
    const double refinements = both * cost.seconds_per_tree_point +
                               searched * cost.seconds_per_query * (kRefinementIterations + kNormalFitsPerMatchedPoint);
    seconds += shares + refinements;
  }
  return seconds;
}

double EdgesWallSeconds(int edges, double edge_seconds, int threads)
{
  if (edges <= 0)
    return 0.0;
  threads = std::max(1, threads);
  // An edge's two ways take a second thread only where one is free as the edge starts: while there are
  // more edges than threads none is, and the edges go in rounds of one a thread.
  if (threads >= 2 * edges)
    return edge_seconds / 2.0;
  const int rounds = (edges + threads - 1) / threads;
  return rounds * edge_seconds;
}
}  // namespace ostrel_calibrate
