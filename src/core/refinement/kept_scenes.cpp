#include "ostrel/core/refinement/kept_scenes.h"

namespace ostrel
{
void KeptScenes::Consider(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child)
{
  if (!decided_)
  {
    reversed_ = ChildSamplesMore(parent, child, voxel_size_);
    decided_ = true;
  }
  if (scenes_.Consider(*parent, *child) && reversed_)
    reversed_scenes_.Consider(*child, *parent);
}

Refinement KeptScenes::Refine(const Eigen::Matrix4f& start) const
{
  // Registered the other way round, it is refined that way too: on the denser
  // sensor's surfaces, as it would be with the two named the other way.
  return reversed_ ? RefineReversed(reversed_scenes_.scenes(), scenes_.scenes(), start)
                   : ostrel::Refine(scenes_.scenes(), start);
}
}  // namespace ostrel
