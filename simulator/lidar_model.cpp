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

// Lambertian: what comes back falls with the cosine of the incidence angle,
// scaled to the 0..255 range drivers report.
float Intensity(const Hit& hit, const Eigen::Vector3d& direction)
{
  const double cosine = std::abs(hit.normal.dot(direction));
  return static_cast<float>(std::clamp(255.0 * hit.material.reflectivity * cosine, 0.0, 255.0));
}
}  // namespace

Scan CastScan(const Scene& scene, const LidarModel& model, const Eigen::Isometry3d& world_from_sensor)
{
  return CastSweep(scene, model, [&](double) { return world_from_sensor; }, 0.0);
}

Scan CastSweep(const Scene& scene, const LidarModel& model, const SensorTrajectory& world_from_sensor,
               double turn_seconds)
{
  std::vector<double> firing_times(model.azimuth_steps);
  std::vector<Eigen::Isometry3d> poses(model.azimuth_steps);
  for (int column = 0; column < model.azimuth_steps; ++column)
  {
    firing_times[column] = turn_seconds * column / model.azimuth_steps;
    poses[column] = world_from_sensor(firing_times[column]);
  }
  Scan scan{model.beams, model.azimuth_steps, {}};
  scan.returns.resize(static_cast<std::size_t>(model.beams) * model.azimuth_steps);
  // Rings are independent: a few threads share them, each filling its own rows.
  const auto cast_rings = [&](int first_ring, int ring_stride) {
    for (int ring = first_ring; ring < model.beams; ring += ring_stride)
    {
      const double elevation = BeamElevation(model, ring);
      for (int column = 0; column < model.azimuth_steps; ++column)
      {
        const Eigen::Vector3d local = BeamDirection(elevation, BeamAzimuth(model, column));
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
