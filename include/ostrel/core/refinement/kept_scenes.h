#ifndef OSTREL_CORE_REFINEMENT_KEPT_SCENES_H
#define OSTREL_CORE_REFINEMENT_KEPT_SCENES_H

#include <vector>

#include <Eigen/Core>

#include "ostrel/core/refinement/refinement.h"

namespace ostrel
{
// The pairs a calibration keeps for its refinement at the mean (a pair of each
// scene the rig stood in, SceneKeeper), and which way round its pairs are
// registered: decided on the first pair, the other way round when the child
// samples much more of the scene than the parent (ChildSamplesMore), and then
// each kept pair is kept that way round too.
class KeptScenes
{
public:
  explicit KeptScenes(double voxel_size) : voxel_size_(voxel_size) {}

  // Every pair up to the mean's, as it is registered; both clouds are only read.
  void Consider(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child);

  // Whether each pair is registered the other way round, the parent onto the child, and the result turned back.
  bool reversed() const { return reversed_; }
  const std::vector<ScenePair>& scenes() const { return scenes_.scenes(); }
  // The same as the refinement registers them: the other way round where the pairs are.
  const std::vector<ScenePair>& refined() const { return reversed_ ? reversed_scenes_.scenes() : scenes_.scenes(); }

  // The refinement from `start` on every scene kept, the way round they are registered.
  Refinement Refine(const Eigen::Matrix4f& start) const;

private:
  double voxel_size_;
  bool decided_ = false;
  bool reversed_ = false;
  SceneKeeper scenes_;           // the pairs as given
  SceneKeeper reversed_scenes_;  // the same pairs the other way round, when they are registered so
};
}  // namespace ostrel

#endif  // OSTREL_CORE_REFINEMENT_KEPT_SCENES_H
