#include "drive_path.h"

#include <cmath>

#include "mounting.h"

namespace ostrel_sim
{
namespace
{
// The straight path runs this far either side of kT_world_parent along its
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

// One wave over the line's length: where the path starts over it is at the same
// phase, so the weave goes on without a kink.
constexpr double kSlalomWavenumber = M_PI / kStraightHalfLength;  // rad/m

// Off the line (m, to its left) `along` metres from its middle, and the heading off the line's (rad).
double SlalomOffset(double along)
{
  return kSlalomAmplitude * std::sin(kSlalomWavenumber * along);
}

double SlalomHeading(double along)
{
  return std::atan(kSlalomAmplitude * kSlalomWavenumber * std::cos(kSlalomWavenumber * along));
}
}  // namespace

bool ParsePathShape(const std::string& name, PathShape& shape)
{
  if (name == "straight")
    shape = PathShape::kStraight;
  else if (name == "curve")
    shape = PathShape::kCurve;
  else if (name == "slalom")
    shape = PathShape::kSlalom;
  else
    return false;
  return true;
}

Eigen::Isometry3d WorldFromParentAt(PathShape shape, double speed, int frame, double seconds)
{
  const double distance = speed * (kFrameSeconds * frame + seconds);
  Mounting pose = kT_world_parent;
  if (shape == PathShape::kStraight)
  {
    const double along = AlongAtFrame(speed, frame) + speed * seconds;
    pose.x += along * std::cos(pose.yaw);
    pose.y += along * std::sin(pose.yaw);
  }
  else if (shape == PathShape::kSlalom)
  {
    const double along = AlongAtFrame(speed, frame) + speed * seconds;
    const double aside = SlalomOffset(along);
    pose.x += along * std::cos(pose.yaw) - aside * std::sin(pose.yaw);
    pose.y += along * std::sin(pose.yaw) + aside * std::cos(pose.yaw);
    pose.yaw += SlalomHeading(along);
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
