#ifndef OSTREL_SIMULATOR_MOUNTING_H
#define OSTREL_SIMULATOR_MOUNTING_H

#include <Eigen/Geometry>

#include "ostrel/core/pose.h"

namespace ostrel_sim
{
// A rigid pose given the way ROS users write mountings, in the calibrator's own convention.
typedef ostrel::Pose Mounting;

inline Eigen::Isometry3d ToIsometry(const Mounting& m)
{
  return ostrel::PoseIsometry(m);
}

// Where the parent stands in the yard: off its centre, 1.8 m up, turned by 0.4 rad.
const Mounting kT_world_parent{-1.5, 0.8, 1.8, 0.0, 0.0, 0.4};
}  // namespace ostrel_sim

#endif  // OSTREL_SIMULATOR_MOUNTING_H
