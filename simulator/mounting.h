#ifndef OSTREL_SIM_MOUNTING_H
#define OSTREL_SIM_MOUNTING_H

#include <Eigen/Geometry>

namespace ostrel_sim
{
// A rigid pose given the way ROS users write mountings: translation plus
// roll, pitch, yaw in radians, composed as Trans * Rz(yaw) * Ry(pitch) * Rx(roll).
struct Mounting
{
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double roll = 0.0;
  double pitch = 0.0;
  double yaw = 0.0;
};

inline Eigen::Isometry3d ToIsometry(const Mounting& m)
{
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.translate(Eigen::Vector3d(m.x, m.y, m.z));
  pose.rotate(Eigen::AngleAxisd(m.yaw, Eigen::Vector3d::UnitZ()) *
              Eigen::AngleAxisd(m.pitch, Eigen::Vector3d::UnitY()) *
              Eigen::AngleAxisd(m.roll, Eigen::Vector3d::UnitX()));
  return pose;
}
}  // namespace ostrel_sim

#endif  // OSTREL_SIM_MOUNTING_H
