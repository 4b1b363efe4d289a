#ifndef OSTREL_SIMULATOR_LIDAR_MODEL_H
#define OSTREL_SIMULATOR_LIDAR_MODEL_H

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <Eigen/Geometry>

#include "scene.h"

namespace ostrel_sim
{
// How a LiDAR lays its rays over its view.
enum class ScanPattern
{
  kSpinning,  // every beam at each of the evenly spaced azimuths, the same every turn
  // One beam led through a pair of counter-rotating prisms: it traces petals
  // through the middle of a circular view `azimuth_fov_deg` across, and as the
  // petals turn from frame to frame the view fills in over many frames.
  kRosette,
  // One beam spun round a full turn each frame while it nods between the two
  // elevations, out of step with the turn: every frame's zigzag falls elsewhere.
  kNodding,
};

// A LiDAR with beams evenly spread in elevation, firing all of them at each of
// `azimuth_steps` evenly spaced azimuths: over a full turn for a spinning one,
// over `azimuth_fov_deg` centred on its x axis for a narrow one. A
// non-repetitive one (a pattern other than kSpinning) has a single beam and
// `azimuth_steps` points a frame, laid where its pattern is at that instant.
struct LidarModel
{
  int beams;
  double lowest_elevation_deg;
  double highest_elevation_deg;
  int azimuth_steps;
  double min_range;
  double max_range;
  double azimuth_fov_deg = 360.0;
  ScanPattern pattern = ScanPattern::kSpinning;

  bool repeats() const { return pattern == ScanPattern::kSpinning; }
};

// 64 beams over -25..+15 degrees, 0.3 degrees in azimuth. The parent is the
// registration's target: with half as many beams, most 1 m cells of the ground
// hold a single ring, whose thin distribution drags the child's rings sideways
// and tilts the estimate by up to a centimetre and 0.08 degrees.
extern const LidarModel kParentLidar;
// 16 beams over -15..+15 degrees, 0.4 degrees in azimuth.
extern const LidarModel kChildLidar;
// A front-facing solid-state unit: 60 degrees wide, 20 high (-10..+10), 0.2
// degrees in azimuth and 0.5 in elevation, up to 90 m.
extern const LidarModel kNarrowLidar;
// A near-field dome: 32 beams from its equator (0) to its axis (+90 degrees),
// all round it, 0.4 degrees in azimuth, 0.2 to 12 m.
extern const LidarModel kDomeLidar;
// A forward-facing non-repetitive unit: 10,000 points a frame over a circular
// view 70 degrees across, up to 90 m. One frame leaves most of the view's
// degree-wide cells empty; a second of frames fills nearly all of them.
extern const LidarModel kRosetteLidar;
// A non-repetitive unit that sees all round: 20,000 points a frame over 360 x
// 59 degrees (-7..+52), up to 70 m; one frame fills about half of its degree-wide cells.
extern const LidarModel kNodding360Lidar;
// Frames of a non-repetitive LiDAR follow each other this far apart (s), its pattern running on between them.
constexpr double kPatternFrameSeconds = 0.1;

// What one ray of the static scene returns, in the sensor's own frame; a ray
// that meets nothing has a NaN range.
struct RayReturn
{
  Eigen::Vector3f direction;
  float range;
  float intensity;
  std::uint16_t ring;
  float time = 0.0f;  // seconds from the start of the turn to when the ray fired

  bool HasReturn() const { return !std::isnan(range); }
};

// Returns of a whole turn, indexed [ring * azimuth_steps + column]; ring 0 is
// the lowest beam, column 0 looks along the sensor's x axis (a narrow one's
// along its right edge) and columns turn counter-clockwise seen from above.
struct Scan
{
  int rings;
  int columns;
  std::vector<RayReturn> returns;

  const RayReturn& At(int ring, int column) const { return returns[ring * columns + column]; }
};

// Casts every ray of the model once: the scene is static, so only range noise
// is left to add per frame, but for a non-repetitive model (!repeats()), whose
// frame `frame` lays its rays where its pattern is then.
Scan CastScan(const Scene& scene, const LidarModel& model, const Eigen::Isometry3d& T_world_sensor,
              std::uint32_t frame = 0);

// Where the sensor is `seconds` after the start of its turn.
typedef std::function<Eigen::Isometry3d(double seconds)> SensorTrajectory;

// One turn of a sensor that moves while it spins: the columns fire evenly over
// `turn_seconds`, all rings of a column at once, each from the pose the sensor
// has at that instant. Directions and ranges are in the sensor's frame at its
// firing time, as drivers report them, and each return carries that time.
Scan CastSweep(const Scene& scene, const LidarModel& model, const SensorTrajectory& T_world_sensor, double turn_seconds,
               std::uint32_t frame = 0);
}  // namespace ostrel_sim

#endif  // OSTREL_SIMULATOR_LIDAR_MODEL_H
