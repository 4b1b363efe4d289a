#ifndef OSTREL_CORE_POSE_H
#define OSTREL_CORE_POSE_H

#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace ostrel
{
// One degree in radians, and one radian in degrees.
constexpr double kDeg = M_PI / 180.0;
constexpr double kDegreesPerRadian = 180.0 / M_PI;

// A mounting the way ROS users write one: where the child sits in the parent
// frame (m) and how it is turned (rad).
struct Pose
{
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double roll = 0.0;
  double pitch = 0.0;
  double yaw = 0.0;
};

// T_a_b takes a point in frame b to frame a, so that T_a_b · T_b_c = T_a_c.
// T_parent_child = T(x, y, z) · Rz(yaw) · Ry(pitch) · Rx(roll): a point is
// rolled about X first, then pitched about Y, then turned about Z, then moved.
// Built in single precision from the values converted to float, as the
// calibration's initial guess always was.
Eigen::Matrix4f PoseMatrix(const Pose& pose);
// The same convention in double precision, for tools that model a rig.
Eigen::Isometry3d PoseIsometry(const Pose& pose);
// The rotation Rz(yaw) · Ry(pitch) · Rx(roll) in double precision.
Eigen::Matrix3d PoseRotation(double roll, double pitch, double yaw);

// The rotation closest to the upper-left block of `transform`, which for a mean
// of rotations is not exactly one.
Eigen::Matrix3d NearestRotation(const Eigen::Matrix4f& transform);

// The pose of a transform, with roll, pitch and yaw on the branch that users
// expect (|pitch| <= pi/2, roll and yaw in [-pi, pi]).
Pose PoseOf(const Eigen::Matrix4f& transform);

// Angle (rad) of the rotation between two transforms and the distance (m)
// between their translations.
double RotationBetween(const Eigen::Matrix4f& a, const Eigen::Matrix4f& b);
double TranslationBetween(const Eigen::Matrix4f& a, const Eigen::Matrix4f& b);
}  // namespace ostrel

#endif  // OSTREL_CORE_POSE_H
