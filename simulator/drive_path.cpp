#include "drive_path.h"

#include <cmath>

#include "mounting.h"

namespace ostrel_sim
{
namespace
{
// The straight path runs this far either side of kWorldFromParent along its
// heading: clear of the poles, the bollards and the crates.
constexpr double kStraightHalfLength = 6.0;
// The circle's centre: the closest tall object (a lamp post) stays 1.2 m off the path.
const Eigen::Vector2d kCurveCentre(-1.5, 0.5);

// Distance along the straight line, bouncing between its ends: 0 at the start,
// forwards first.
double BackAndForth(double distance)
{
  const double lap = 4.0 * kStraightHalfLength;
  const double along = std::fmod(distance + kStraightHalfLength, lap);
  return along <= 2.0 * kStraightHalfLength ? along - kStraightHalfLength : 3.0 * kStraightHalfLength - along;
}
}  // namespace

bool ParsePathShape(const std::string& name, PathShape& shape)
{
  if (name == "straight")
    shape = PathShape::kStraight;
  else if (name == "curve")
    shape = PathShape::kCurve;
  else
    return false;
  return true;
}

Eigen::Isometry3d WorldFromParentAt(PathShape shape, double speed, double seconds)
{
  const double distance = speed * seconds;
  Mounting pose = kWorldFromParent;
  if (shape == PathShape::kStraight)
  {
    const double along = BackAndForth(distance);
    pose.x += along * std::cos(pose.yaw);
    pose.y += along * std::sin(pose.yaw);
  }
  else
  {
    // Starts at the circle's southern point heading east, and turns left.
    const double angle = -M_PI / 2.0 + distance / kCurveRadius;
    pose.x = kCurveCentre.x() + kCurveRadius * std::cos(angle);
    pose.y = kCurveCentre.y() + kCurveRadius * std::sin(angle);
    pose.yaw = angle + M_PI / 2.0;
  }
  return ToIsometry(pose);
}
}  // namespace ostrel_sim
