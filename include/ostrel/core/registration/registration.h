#ifndef OSTREL_CORE_REGISTRATION_REGISTRATION_H
#define OSTREL_CORE_REGISTRATION_REGISTRATION_H

#include <memory>

#include <Eigen/Core>

#include "ostrel/core/cloud.h"
#include "ostrel/core/config.h"

namespace ostrel
{
class NdtRegistration;

// Whether both clouds hold the same points, x, y, z and intensity, bit for bit.
bool SamePoints(const Cloud& a, const Cloud& b);

// What one NDT run of the child onto the parent gave.
struct Registration
{
  Eigen::Matrix4f T_parent_child = Eigen::Matrix4f::Identity();
  bool converged = false;
  double fitness_score = 0.0;  // mean squared distance of matched points (m²)
  double probability = 0.0;    // NDT transformation likelihood
  int iterations = 0;
  // The parent spanned more cells of ndt_resolution than a grid can hold: only
  // its points around the guessed child were registered against.
  bool target_cropped = false;
  // No cell of the parent's grid held enough points: nothing was registered.
  bool target_without_cells = false;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Thins `in_cloud` into `out_cloud` with cubic voxels of side `leaf_size`
// (converted once to float), every field averaged; a cloud too wide for PCL's
// grid at that leaf is thinned block by block.
void DownsampleCloud(const Cloud::ConstPtr& in_cloud, Cloud& out_cloud, double leaf_size);

// Whether the child samples much more of the scene than the parent, in points
// once both are thinned to `leaf_size`: a 360 degree LiDAR as the child of a
// narrow or sparse one. Such a pair registers the other way round, the parent
// onto the child and the result turned back: registration wants the source's
// view within the target's, and a child that sees much more than the parent
// has most of its points where the parent saw nothing.
bool ChildSamplesMore(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, double leaf_size);

// Registers the (thinned) child onto the full parent with NDT, set up from
// `config`, starting from `guess`: PCL's answer, on config.ndt_threads threads.
// Points beyond ostrel/core/bounds.h's reach are left out; a guess, a result or
// a configuration outside its bounds gives an unconverged run that stays at the guess.
Registration RegisterPair(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child_filtered,
                          const Eigen::Matrix4f& guess, const Config& config);

// The NDT of a registration kept for the next with its target's grid and
// search structures: a calibration registers onto the same parent pair after
// pair (two PCD files, a rig standing still), and building them is most of a
// registration's cost. They are built again when the target holds other points.
class KeptTarget
{
public:
  KeptTarget();
  ~KeptTarget();
  KeptTarget(const KeptTarget&) = delete;
  KeptTarget& operator=(const KeptTarget&) = delete;

  // The NDT set up from `config` with `target` as its target, the one kept
  // when it was built for the same points at the same resolution.
  NdtRegistration& For(const Cloud::ConstPtr& target, const Config& config);

private:
  std::unique_ptr<NdtRegistration> ndt_;
  Cloud::ConstPtr target_;
};

// RegisterPair, onto the NDT `kept` holds for the parent: the same answer.
Registration RegisterPair(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child_filtered,
                          const Eigen::Matrix4f& guess, const Config& config, KeptTarget& kept);

// The merged cloud: `child` moved by `T_parent_child`, then the parent's points.
// Header and stamp follow pcl::PointCloud's own += (the later stamp wins).
void MergeClouds(const Cloud& child, const Cloud& parent, const Eigen::Matrix4f& T_parent_child, Cloud& out_merged);
}  // namespace ostrel

#endif  // OSTREL_CORE_REGISTRATION_REGISTRATION_H
