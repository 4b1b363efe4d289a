#ifndef OSTREL_CORE_REFINEMENT_REFINEMENT_H
#define OSTREL_CORE_REFINEMENT_REFINEMENT_H

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ostrel/core/estimate_quality.h"
#include "ostrel/core/registration/registration.h"
#include "ostrel/core/verdict/verdict.h"

namespace ostrel
{
// The final stage after the mean: point-to-plane registration of the child
// onto the parent's surfaces, iterated until it stops moving, so that every
// start in the basin ends at the same pose; with how sure it is on each axis.

// A bound wider than a trusted calibration may be off leaves the axis
// unpinned: the scene pins it no better than a spread that is not trusted.
constexpr double kUnpinnedM = kTrustedTranslationCm / 100.0;
constexpr double kUnpinnedRad = kTrustedRotationDeg * (M_PI / 180.0);

// At most this many scenes (pairs whose parent clouds differ) are kept for it.
constexpr int kMaxRefinementScenes = 4;

// One pair kept for the refinement: the parent's finite points and the child
// thinned as the refinement registers it.
struct ScenePair
{
  Cloud::Ptr parent;
  Cloud::Ptr child;
  std::vector<std::int64_t> signature;  // the parent's occupied cells, sorted
};

// Keeps the first pair of each scene the rig stood in, up to kMaxRefinementScenes:
// a pair whose parent cloud shares most of its occupied cells with a kept
// one is of a scene already kept. Both clouds are copied; the caller's are only read.
class SceneKeeper
{
public:
  // Whether the pair was kept.
  bool Consider(const Cloud& parent, const Cloud& child);
  const std::vector<ScenePair>& scenes() const { return scenes_; }

private:
  std::vector<ScenePair> scenes_;
};

// Order of the six bounds: the translation in the parent frame, then the
// pose's roll, pitch and yaw.
enum BoundAxis
{
  kBoundX,
  kBoundY,
  kBoundZ,
  kBoundRoll,
  kBoundPitch,
  kBoundYaw
};

struct Refinement
{
  bool converged = false;                               // the last stage stopped moving within its iteration cap
  Eigen::Matrix4f start = Eigen::Matrix4f::Identity();  // the mean it started from
  Eigen::Matrix4f T_parent_child = Eigen::Matrix4f::Identity();  // where it ended
  int scenes = 0;                                                // pairs registered jointly
  int matched_points = 0;                                        // child points on a parent surface at the end
  int iterations = 0;
  double residual_rms = 0.0;  // rms point-to-plane distance of the matched points (m)
  // 95 % bound of each of the pose's axes (BoundAxis; m, rad), infinite along what the scene leaves free.
  std::array<double, 6> bound95{};
  // Along and about the parent's axes (Axis), the turns about the child's
  // origin, from the scene's surfaces alone: what the scene pins, whatever the
  // angles' branch. Errors a stretch of the view shares widen bound95, not
  // this: they are no want of surfaces, and calibrating elsewhere does not cure them.
  std::array<double, 6> axis_bound95{};
  // The covariance (1 sigma, rad and m) of a step of the answer: a turn about
  // the parent's axes at the child's origin, then a move; its 1.96
  // standard deviations hold bound95 on every axis. Infinite where too little matched.
  Eigen::Matrix<double, 6, 6> covariance = Eigen::Matrix<double, 6, 6>::Zero();
  // The same from the scene's surfaces alone, as axis_bound95.
  Eigen::Matrix<double, 6, 6> scene_covariance = Eigen::Matrix<double, 6, 6>::Zero();
  // The scene pins every axis when judged along the child's axes or at the
  // parent's origin instead: a pair and the pair swapped are judged alike.
  bool pinned_in_another_frame = false;

  // Whether the scene pins `axis` (Axis: along x .. about z) to within what a
  // trusted calibration may be off: the pose is pinned whole where it is so in another frame.
  bool pinned(int axis) const;
  bool pinned_whole() const;
  double moved_m() const;
  double moved_rad() const;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Which parent points have a surface: any whose neighbours span a plane, or,
// where the parent is a sparse sensor, only those whose neighbours do not lie
// along one ring (whose plane across the ring would be a guess).
enum class SurfaceKind
{
  kAnyNeighbours,
  kPlanesOnly
};

// Refines `start` on all `scenes` together (the rig is rigid: one transform fits them all).
Refinement Refine(const std::vector<ScenePair>& scenes, const Eigen::Matrix4f& start,
                  SurfaceKind kind = SurfaceKind::kAnyNeighbours);
// The same the other way round, for a child that samples much more than the
// parent: `reversed_scenes` hold the child's clouds as parents and the
// parent's as children, and the end is turned back; its figures and bounds are
// those of `scenes` (the pairs as given) at that end, so that the answer does
// not depend on which sensor was named the parent.
Refinement RefineReversed(const std::vector<ScenePair>& reversed_scenes, const std::vector<ScenePair>& scenes,
                          const Eigen::Matrix4f& start, SurfaceKind kind = SurfaceKind::kAnyNeighbours);

// One pair as the calibration refines it: the other way round where the
// child samples much more than the parent (ChildSamplesMore at `voxel_size`).
Refinement RefinePair(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, const Eigen::Matrix4f& start,
                      double voxel_size, SurfaceKind kind = SurfaceKind::kAnyNeighbours);
// The same on a pair of each scene the rig stood in (`parents[i]` with `children[i]`), all refined together;
// whether it goes the other way round is told by the first.
Refinement RefineScenePairs(const std::vector<Cloud::ConstPtr>& parents, const std::vector<Cloud::ConstPtr>& children,
                            const Eigen::Matrix4f& start, double voxel_size,
                            SurfaceKind kind = SurfaceKind::kAnyNeighbours);

// `refinement` with the bounds and pinning of `covariance` and
// `scene_covariance` (as Refinement's own) at the answer `at`: what another
// estimate of the same pose, such as a rig's joint one, is sure of.
Refinement WithCovariance(Refinement refinement, const Eigen::Matrix4f& at,
                          const Eigen::Matrix<double, 6, 6>& covariance,
                          const Eigen::Matrix<double, 6, 6>& scene_covariance);

// The same on one pair, as it comes from the sensors.
Refinement Refine(const Cloud& parent, const Cloud& child, const Eigen::Matrix4f& start);

// Adds to a verdict on the refined pose a failure naming the axes the scene
// does not pin ("along x", "about z"), with advice.
void AddRefinementToVerdict(const Refinement& refinement, Verdict& verdict);

// The axes the scene does not pin, kAlongX ... kAboutZ in order.
std::vector<int> UnpinnedAxes(const Refinement& refinement);
}  // namespace ostrel

#endif  // OSTREL_CORE_REFINEMENT_REFINEMENT_H
