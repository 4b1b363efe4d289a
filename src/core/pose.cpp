/*
 * Converts between a six-number pose and matrices, and measures how far apart two transforms lie.
 * Building and reading back share one angle order, yaw about z times pitch about y times roll
 * about x, so the two must change together. Code that reads a rotation out of a float matrix goes
 * through NearestRotation first, since such a block may be slightly off a rotation.
 */
#include "ostrel/core/pose.h"

#include <algorithm>
#include <cmath>

#include <Eigen/SVD>

namespace ostrel
{
Eigen::Matrix4f PoseMatrix(const Pose& pose)
{
  const Eigen::Translation3f translation(pose.x, pose.y, pose.z);
  const Eigen::AngleAxisf rotation_x(pose.roll, Eigen::Vector3f::UnitX());
  const Eigen::AngleAxisf rotation_y(pose.pitch, Eigen::Vector3f::UnitY());
  const Eigen::AngleAxisf rotation_z(pose.yaw, Eigen::Vector3f::UnitZ());
  return (translation * rotation_z * rotation_y * rotation_x).matrix();
}

Eigen::Matrix3d PoseRotation(double roll, double pitch, double yaw)
{
  return (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

Eigen::Isometry3d PoseIsometry(const Pose& pose)
{
  Eigen::Isometry3d isometry = Eigen::Isometry3d::Identity();
  // Each call multiplies on the right, so the offset comes first; after the turn it would be
  // rotated too.
  isometry.translate(Eigen::Vector3d(pose.x, pose.y, pose.z));
  isometry.rotate(PoseRotation(pose.roll, pose.pitch, pose.yaw));
  return isometry;
}

Eigen::Matrix3d NearestRotation(const Eigen::Matrix4f& transform)
{
  const Eigen::Matrix3d block = transform.block<3, 3>(0, 0).cast<double>();
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(block, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d correction = Eigen::Matrix3d::Identity();
  // A negative determinant means U times V transposed is a reflection. Flipping the last column,
  // that of the smallest singular value, gives a proper rotation at the least change.
  correction(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1.0 : 1.0;
  return svd.matrixU() * correction * svd.matrixV().transpose();
}

Pose PoseOf(const Eigen::Matrix4f& transform)
{
  const Eigen::Matrix3d r = NearestRotation(transform);
  Pose pose;
  pose.x = transform(0, 3);
  pose.y = transform(1, 3);
  pose.z = transform(2, 3);
  // R = Rz(yaw) Ry(pitch) Rx(roll): r(2,0) = -sin(pitch), so asin keeps |pitch| <= pi/2.
  pose.pitch = std::asin(std::max(-1.0, std::min(1.0, -r(2, 0))));
  // All four entries read below carry the factor cos(pitch), which vanishes at +-90 degrees and
  // leaves atan2 nothing to work with.
  if (std::abs(r(2, 0)) < 1.0 - 1e-12)
  {
    pose.roll = std::atan2(r(2, 1), r(2, 2));
    pose.yaw = std::atan2(r(1, 0), r(0, 0));
  }
  else
  {
    // Pitch at +-90 deg leaves only roll -+ yaw defined: put it all in the yaw.
    pose.roll = 0.0;
    pose.yaw = std::atan2(-r(0, 1), r(1, 1));
  }
  return pose;
}

double RotationBetween(const Eigen::Matrix4f& a, const Eigen::Matrix4f& b)
{
  // Radians, and the same with a and b swapped.
  return Eigen::AngleAxisd(NearestRotation(a).transpose() * NearestRotation(b)).angle();
}

double TranslationBetween(const Eigen::Matrix4f& a, const Eigen::Matrix4f& b)
{
  return (a.block<3, 1>(0, 3) - b.block<3, 1>(0, 3)).cast<double>().norm();
}
}  // namespace ostrel
