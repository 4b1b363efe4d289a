#include "lidar_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel_sim
{
const LidarModel kParentLidar{64, -25.0, 15.0, 1200, 0.5, 100.0};
const LidarModel kChildLidar{16, -15.0, 15.0, 900, 0.5, 80.0};
const LidarModel kNarrowLidar{41, -10.0, 10.0, 300, 0.5, 90.0, 60.0};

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
  Scan scan{model.beams, model.azimuth_steps, {}};
  scan.returns.reserve(static_cast<std::size_t>(model.beams) * model.azimuth_steps);
  const Eigen::Matrix3d rotation = world_from_sensor.linear();
  for (int ring = 0; ring < model.beams; ++ring)
  {
    const double elevation = BeamElevation(model, ring);
    for (int column = 0; column < model.azimuth_steps; ++column)
    {
      const Eigen::Vector3d local = BeamDirection(elevation, BeamAzimuth(model, column));
      const Ray ray{world_from_sensor.translation(), rotation * local};
      const std::optional<Hit> hit = scene.Cast(ray, model.min_range, model.max_range);
      RayReturn ray_return{local.cast<float>(), std::numeric_limits<float>::quiet_NaN(), 0.0f,
                           static_cast<std::uint16_t>(ring)};
      if (hit)
      {
        ray_return.range = static_cast<float>(hit->range);
        ray_return.intensity = Intensity(*hit, ray.direction);
      }
      scan.returns.push_back(ray_return);
    }
  }
  return scan;
}
}  // namespace ostrel_sim
