#include "lidar_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace ostrel_sim
{
const LidarModel kParentLidar{64, -25.0, 15.0, 1200, 0.5, 100.0};
const LidarModel kChildLidar{16, -15.0, 15.0, 900, 0.5, 80.0};
const LidarModel kNarrowLidar{41, -10.0, 10.0, 300, 0.5, 90.0, 60.0};
const LidarModel kDomeLidar{32, 0.0, 90.0, 900, 0.2, 12.0};
const LidarModel kRosetteLidar{1, -35.0, 35.0, 10000, 0.5, 90.0, 70.0, ScanPattern::kRosette};
const LidarModel kNodding360Lidar{1, -7.0, 52.0, 20000, 0.5, 70.0, 360.0, ScanPattern::kNodding};

namespace
{
constexpr double kDegrees = M_PI / 180.0;

double BeamElevation(const LidarModel& model, int ring)
{
  if (model.beams == 1)
    return model.lowest_elevation_deg * kDegrees;
  const double spacing = (model.highest_elevation_deg - model.lowest_elevation_deg) / (model.beams - 1);
  return (model.lowest_elevation_deg + ring * spacing) * kDegrees;
}

// A spinning LiDAR's first column looks along x; a narrow one's columns
// spread evenly over its field of view, its x axis in the middle.
double BeamAzimuth(const LidarModel& model, int column)
{
  if (model.azimuth_fov_deg >= 360.0)
    return 2.0 * M_PI * column / model.azimuth_steps;
  const double fov = model.azimuth_fov_deg * kDegrees;
  return -fov / 2.0 + fov * (column + 0.5) / model.azimuth_steps;
}

Eigen::Vector3d BeamDirection(double elevation, double azimuth)
{
  return Eigen::Vector3d(std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth),
                         std::sin(elevation));
}

// The two prisms turn at rates that are no whole multiples of the frame rate
// nor of each other, so that no frame's petals fall on another's.
constexpr double kPrismHz[2] = {131.13, 71.29};
// One turn a frame, the nod out of step with it by a share of a nod each frame.
constexpr double kTurnHz = 1.0 / kPatternFrameSeconds;
constexpr double kNodHz = 1777.71;

// Where a non-repetitive model's beam points `seconds` after it started.
Eigen::Vector3d PatternDirection(const LidarModel& model, double seconds)
{
  if (model.pattern == ScanPattern::kRosette)
  {
    // Each prism bends the beam by half the view's radius, one turning against the other.
    const double bend = model.azimuth_fov_deg * kDegrees / 4.0;
    const double a = 2.0 * M_PI * kPrismHz[0] * seconds;
    const double b = -2.0 * M_PI * kPrismHz[1] * seconds;
    const double u = bend * (std::cos(a) + std::cos(b));
    const double v = bend * (std::sin(a) + std::sin(b));
    const double off_axis = std::hypot(u, v);
    const double around = std::atan2(v, u);
    return Eigen::Vector3d(std::cos(off_axis), std::sin(off_axis) * std::cos(around),
                           std::sin(off_axis) * std::sin(around));
  }
  const double middle = (model.lowest_elevation_deg + model.highest_elevation_deg) / 2.0;
  const double half = (model.highest_elevation_deg - model.lowest_elevation_deg) / 2.0;
  const double elevation = (middle + half * std::sin(2.0 * M_PI * kNodHz * seconds)) * kDegrees;
  return BeamDirection(elevation, 2.0 * M_PI * kTurnHz * seconds);
}

// The direction of one ray in the sensor's frame: a spinning model's by its
// ring and column, a non-repetitive one's by when in `frame` it fired.
Eigen::Vector3d RayDirection(const LidarModel& model, int ring, int column, std::uint32_t frame)
{
  if (model.repeats())
    return BeamDirection(BeamElevation(model, ring), BeamAzimuth(model, column));
  return PatternDirection(model, kPatternFrameSeconds * (frame + static_cast<double>(column) / model.azimuth_steps));
}

// Lambertian: what comes back falls with the cosine of the incidence angle,
// scaled to the 0..255 range drivers report.
float Intensity(const Hit& hit, const Eigen::Vector3d& direction)
{
  const double cosine = std::abs(hit.normal.dot(direction));
  return static_cast<float>(std::clamp(255.0 * hit.material.reflectivity * cosine, 0.0, 255.0));
}
}  // namespace

Scan CastScan(const Scene& scene, const LidarModel& model, const Eigen::Isometry3d& T_world_sensor, std::uint32_t frame)
{
  return CastSweep(
      scene, model, [&](double) { return T_world_sensor; }, 0.0, frame);
}

Scan CastSweep(const Scene& scene, const LidarModel& model, const SensorTrajectory& T_world_sensor, double turn_seconds,
               std::uint32_t frame)
{
  std::vector<double> firing_times(model.azimuth_steps);
  std::vector<Eigen::Isometry3d> poses(model.azimuth_steps);
  for (int column = 0; column < model.azimuth_steps; ++column)
  {
    firing_times[column] = turn_seconds * column / model.azimuth_steps;
    poses[column] = T_world_sensor(firing_times[column]);
  }
  Scan scan{model.beams, model.azimuth_steps, {}};
  scan.returns.resize(static_cast<std::size_t>(model.beams) * model.azimuth_steps);
  // Rings are independent: a few threads share them, each filling its own rows.
  const auto cast_rings = [&](int first_ring, int ring_stride) {
    for (int ring = first_ring; ring < model.beams; ring += ring_stride)
    {
      for (int column = 0; column < model.azimuth_steps; ++column)
      {
        const Eigen::Vector3d local = RayDirection(model, ring, column, frame);
        const Eigen::Isometry3d& pose = poses[column];
        const Ray ray{pose.translation(), pose.linear() * local};
        const std::optional<Hit> hit = scene.Cast(ray, model.min_range, model.max_range);
        RayReturn ray_return{local.cast<float>(), std::numeric_limits<float>::quiet_NaN(), 0.0f,
                             static_cast<std::uint16_t>(ring), static_cast<float>(firing_times[column])};
        if (hit)
        {
          ray_return.range = static_cast<float>(hit->range);
          ray_return.intensity = Intensity(*hit, ray.direction);
        }
        scan.returns[static_cast<std::size_t>(ring) * model.azimuth_steps + column] = ray_return;
      }
    }
  };
  const int thread_count = std::max(1, std::min(4, static_cast<int>(std::thread::hardware_concurrency())));
  std::vector<std::thread> threads;
  for (int first = 1; first < thread_count; ++first)
    threads.emplace_back(cast_rings, first, thread_count);
  cast_rings(0, thread_count);
  for (std::thread& thread : threads)
    thread.join();
  return scan;
}
}  // namespace ostrel_sim
