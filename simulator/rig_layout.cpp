#include "rig_layout.h"

#include <cmath>

#include <Eigen/Geometry>

#include "ostrel/core/pose.h"

namespace ostrel_sim
{
namespace
{
using ostrel::kDeg;

const Material kFloor{0.2};
const Material kWall{0.35};
const Material kPanel{0.5};

OrientedBox Slab(const Eigen::Vector3d& center, double yaw, const Eigen::Vector3d& half_extents,
                 const Material& material)
{
  return {center, Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix(), half_extents, material};
}

Scene MakeHallScene()
{
  Scene hall(kFloor);
  // Its long walls and its far ends, 3 m high.
  hall.Add(Slab({0.0, 3.6, 1.5}, 0.0, {20.0, 0.1, 1.5}, kWall));
  hall.Add(Slab({0.0, -3.6, 1.5}, 0.0, {20.0, 0.1, 1.5}, kWall));
  hall.Add(Slab({20.1, 0.0, 1.5}, 0.0, {0.1, 3.7, 1.5}, kWall));
  hall.Add(Slab({-20.1, 0.0, 1.5}, 0.0, {0.1, 3.7, 1.5}, kWall));
  // A low wall across the hall ahead of the car, for the roof and both front corners.
  hall.Add(Slab({7.3, 0.0, 0.75}, 0.0, {0.3, 2.0, 0.75}, kWall));
  // A panel beside the car's left, 0.5 m high and turned to face both left corners.
  hall.Add(Slab({-0.6, 2.4, 0.25}, -35.0 * kDeg, {1.6, 0.05, 0.25}, kPanel));
  // A narrow post behind the car: a little of the hall's length for the roof and the rear corners.
  hall.Add(Slab({-8.0, 2.0, 0.6}, 0.0, {0.15, 0.15, 0.6}, kWall));

  return hall;
}

// A dome at `x, y, z` whose axis points outwards along `heading` and `tilt` below the horizontal.
Mounting DomeFacing(double x, double y, double z, double heading, double tilt)
{
  const Eigen::Vector3d axis(std::cos(tilt) * std::cos(heading), std::cos(tilt) * std::sin(heading), -std::sin(tilt));
  const Eigen::Vector3d side = Eigen::Vector3d::UnitZ().cross(axis).normalized();
  Eigen::Matrix4f pose = Eigen::Matrix4f::Identity();
  pose.block<3, 1>(0, 0) = side.cross(axis).cast<float>();
  pose.block<3, 1>(0, 1) = side.cast<float>();
  pose.block<3, 1>(0, 2) = axis.cast<float>();
  pose.block<3, 1>(0, 3) = Eigen::Vector3f(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
  Mounting mounting = ostrel::PoseOf(pose);
  mounting.x = x;
  mounting.y = y;
  mounting.z = z;
  return mounting;
}
}  // namespace

RigLayout CarRig()
{
  // x forward, y left, z up, from the roof LiDAR 1.8 m above the ground.
  return {MakeYardScene(),
          kT_world_parent,
          kParentLidar,
          {{"front_left", {1.6, 0.9, -1.0, 0.0, 0.35, 0.785}, kChildLidar},
           {"front_right", {1.6, -0.9, -1.0, 0.0, 0.52, -0.785}, kChildLidar},
           {"rear_left", {-2.6, 0.9, -1.0, 0.0, 0.44, 2.356}, kChildLidar},
           {"rear_right", {-2.6, -0.9, -1.0, 0.0, 0.61, -2.356}, kChildLidar}}};
}

RigLayout NearFieldRig()
{
  return {MakeHallScene(),
          {0.0, 0.0, 1.8, 0.0, 0.0, 0.0},
          kParentLidar,
          {{"front_left", DomeFacing(1.6, 0.9, -1.0, 70.0 * kDeg, 65.0 * kDeg), kDomeLidar},
           {"front_right", DomeFacing(1.6, -0.9, -1.0, -45.0 * kDeg, 20.0 * kDeg), kDomeLidar},
           {"rear_left", DomeFacing(-2.6, 0.9, -1.0, 95.0 * kDeg, 55.0 * kDeg), kDomeLidar},
           {"rear_right", DomeFacing(-2.6, -0.9, -1.0, -135.0 * kDeg, 25.0 * kDeg), kDomeLidar}}};
}
}  // namespace ostrel_sim
