#ifndef OSTREL_SIM_DRIVE_PATH_H
#define OSTREL_SIM_DRIVE_PATH_H

#include <string>

#include <Eigen/Geometry>

namespace ostrel_sim
{
// How the rig drives through the yard, at a constant speed on the ground.
enum class PathShape
{
  kStraight,  // back and forth along one line through kWorldFromParent, heading unchanged
  kCurve,     // round a circle of kCurveRadius counter-clockwise, heading along it
};

constexpr double kCurveRadius = 5.0;  // m: at 5 m/s the rig turns 1 rad/s

// "straight" or "curve"; false for anything else.
bool ParsePathShape(const std::string& name, PathShape& shape);

// Where the parent sensor is `seconds` after the recording starts, driving at
// `speed` m/s (0: standing still where the path starts). Either path stays in
// the open middle of the yard however long the rig drives.
Eigen::Isometry3d WorldFromParentAt(PathShape shape, double speed, double seconds);
}  // namespace ostrel_sim

#endif  // OSTREL_SIM_DRIVE_PATH_H
