#ifndef OSTREL_SIMULATOR_DRIVE_PATH_H
#define OSTREL_SIMULATOR_DRIVE_PATH_H

#include <string>

#include <Eigen/Geometry>

namespace ostrel_sim
{
// How the rig drives through the yard, at a constant speed on the ground.
enum class PathShape
{
  kStraight,  // one way along a 12 m line through kT_world_parent, heading unchanged; see WorldFromParentAt
  kCurve,     // round a circle of kCurveRadius counter-clockwise, heading along it
  // Weaving either side of the straight line, kSlalomAmplitude off it, a whole
  // wave along the line's 12 m, at the straight path's pace along the line: its
  // turn rate swings between left and right, so what the rig does over a few
  // milliseconds differs from pair to pair (at 5 m/s up to 20 deg/s either way,
  // and its speed 0.9 % faster where it crosses the line).
  kSlalom,
};

constexpr double kCurveRadius = 5.0;       // m: at 5 m/s the rig turns 1 rad/s
constexpr double kSlalomAmplitude = 0.25;  // m, clear of the poles either side of the line

// "straight", "curve" or "slalom"; false for anything else.
bool ParsePathShape(const std::string& name, PathShape& shape);

// Where the parent sensor is `seconds` after the start of frame `frame` (frames
// 0.1 s apart), driving at `speed` m/s (0: standing still where the path
// starts). Either path stays in the open middle of the yard however long the
// rig drives: the yard is too small for ten seconds of straight driving, so
// the straight path starts over at the line's far end, between two frames
// (each frame's sweeps, the child's late one too, see one steady drive).
Eigen::Isometry3d WorldFromParentAt(PathShape shape, double speed, int frame, double seconds);
}  // namespace ostrel_sim

#endif  // OSTREL_SIMULATOR_DRIVE_PATH_H
