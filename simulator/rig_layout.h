#ifndef OSTREL_SIMULATOR_RIG_LAYOUT_H
#define OSTREL_SIMULATOR_RIG_LAYOUT_H

#include <string>
#include <vector>

#include "lidar_model.h"
#include "mounting.h"
#include "scene.h"

namespace ostrel_sim
{
// One child of a rig: its frame name, where it sits on the parent, and what kind of LiDAR it is.
struct RigMember
{
  std::string frame;
  Mounting T_parent_child;
  LidarModel model;
};

// A whole rig in its scene: the parent (named "roof") where it stands, and every child on it.
struct RigLayout
{
  Scene scene;
  Mounting T_world_parent;
  LidarModel parent_model;
  std::vector<RigMember> children;
};

// The car in the yard: four 16-beam LiDARs at the corners of a 4.2 m x 1.8 m
// footprint, 0.8 m above the ground, each turned outwards along its corner's
// diagonal and pitched down at the road by 20 to 35 degrees. Neighbouring
// corners share much of the road and the walls.
RigLayout CarRig();

// The car in a hall 40 m x 7 m, its four corners near-field domes
// (kDomeLidar, 12 m) tilted 20 to 65 degrees down: the right ones outwards
// along the diagonals, the left ones out to the left side (the front one 20
// degrees forwards of it, the rear one 5 degrees back). Only the roof sees the
// hall's far ends; a low wall ahead faces the front corners and the roof, so
// those two are pinned against it, while the rear corners share with the roof
// only what runs along the hall and are free along its length. The two left
// domes share most of the left side, and a low slanted panel there, below
// what the roof sees, faces both: the rig pins the rear left through the front
// left, and nothing pins the rear right.
RigLayout NearFieldRig();
}  // namespace ostrel_sim

#endif  // OSTREL_SIMULATOR_RIG_LAYOUT_H
