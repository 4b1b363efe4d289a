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

constexpr double kFrameSeconds = 0.1;

// Distance along the straight line from its middle at the start of `frame`:
// the first frame starts in the middle, and a frame that would start beyond the
// far end starts that much past the near end instead.
double AlongAtFrame(double speed, int frame)
{
  const double lap = 2.0 * kStraightHalfLength;
  return std::fmod(kStraightHalfLength + speed * kFrameSeconds * frame, lap) - kStraightHalfLength;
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

Eigen::Isometry3d WorldFromParentAt(PathShape shape, double speed, int frame, double seconds)
{
  const double distance = speed * (kFrameSeconds * frame + seconds);
  Mounting pose = kWorldFromParent;
  if (shape == PathShape::kStraight)
  {
    const double along = AlongAtFrame(speed, frame) + speed * seconds;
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
