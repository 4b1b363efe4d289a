#ifndef OSTREL_BENCHMARK_SCENE_H
#define OSTREL_BENCHMARK_SCENE_H

// The benchmark's clouds. The feeder and the floor program both build them
// from here, with a generator of their own, so that both see the same floats.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <pcl/io/pcd_io.h>
#include <pcl/point_types.h>
#include <Eigen/Core>

namespace bench
{
struct Point
{
  float x, y, z, intensity;
};
static_assert(sizeof(Point) == 16, "records are read and sent as 16 bytes");
using Points = std::vector<Point>;

// splitmix64: std's distributions are free to differ between library versions.
class Rng
{
  std::uint64_t state_;

public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next()
  {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
  std::uint64_t Below(std::uint64_t n) { return Next() % n; }
  double Normal()
  {
    const double u = 1.0 - Uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * Uniform());
  }
};

// A mounting: position (m) and roll, pitch, yaw (rad) of the child in the parent frame.
struct Pose
{
  double x, y, z, roll, pitch, yaw;
};

// Where the child sensor sits in the parent's frame: what the calibration should find.
inline Pose Mounting()
{
  return {1.2, -0.35, 0.25, 0.01, -0.02, 0.06};
}
// A tape-measure guess of it, handed to the node as its initial x, y, z, roll, pitch, yaw.
inline Pose RoughGuess()
{
  return {1.0, -0.3, 0.2, 0.0, 0.0, 0.05};
}

// Number of child variants the pairs cycle through, so that no registration starts at its own optimum.
constexpr int kChildVariants = 4;

// The x, y, z and intensity of a PCD file (the simulator's ostrel_sim_pair writes
// one). Empty `why` on success.
inline Points LoadScene(const std::string& path, std::string& why)
{
  pcl::PointCloud<pcl::PointXYZI> cloud;
  Points points;
  if (pcl::io::loadPCDFile(path, cloud) != 0)
  {
    why = "cannot read " + path + " as a PCD file";
    return points;
  }
  points.reserve(cloud.size());
  for (const pcl::PointXYZI& p : cloud)
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
      points.push_back({p.x, p.y, p.z, p.intensity});
  if (points.size() < 1000)
    why = path + " holds fewer than 1000 finite points";
  return points;
}

// `count` points of `base`: a random subset when fewer, otherwise whole copies,
// each shifted a few centimetres further (a denser sensor seeing the same scene),
// and a random subset of one more copy.
inline Points Resample(const Points& base, std::size_t count, std::uint64_t seed)
{
  Rng rng(seed);
  Points out;
  out.reserve(count);
  std::vector<std::uint32_t> order(base.size());
  for (std::size_t copy = 0; out.size() < count; ++copy)
  {
    const float dx = 0.04f * copy, dy = -0.03f * copy, dz = 0.01f * copy;
    const std::size_t take = std::min(base.size(), count - out.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      order[i] = static_cast<std::uint32_t>(i);
    // Partial Fisher-Yates, then the picks in scan order as a driver would send them.
    for (std::size_t i = 0; i < take && take < base.size(); ++i)
      std::swap(order[i], order[i + rng.Below(order.size() - i)]);
    std::vector<std::uint32_t> picked(order.begin(), order.begin() + static_cast<long>(take));
    std::sort(picked.begin(), picked.end());
    for (std::uint32_t index : picked)
    {
      Point p = base[index];
      p.x += dx;
      p.y += dy;
      p.z += dz;
      out.push_back(p);
    }
  }
  return out;
}

inline Points ParentCloud(const Points& base, std::size_t count)
{
  return Resample(base, count, 1);
}

// The same scene sampled afresh, with 1 cm of noise on each axis, in the child
// sensor's frame. `T_parent_child` is Mounting() as a matrix, which each
// program builds its own way.
inline Points ChildCloud(const Points& base, std::size_t count, int variant, const Eigen::Matrix4f& T_parent_child)
{
  Points points = Resample(base, count, 100 + static_cast<std::uint64_t>(variant));
  Rng noise(200 + static_cast<std::uint64_t>(variant));
  const Eigen::Matrix4f T_child_parent = T_parent_child.inverse();
  for (Point& p : points)
  {
    const Eigen::Vector4f q(p.x + 0.01f * static_cast<float>(noise.Normal()),
                            p.y + 0.01f * static_cast<float>(noise.Normal()),
                            p.z + 0.01f * static_cast<float>(noise.Normal()), 1.0f);
    const Eigen::Vector4f c = T_child_parent * q;
    p.x = c.x();
    p.y = c.y();
    p.z = c.z();
  }
  return points;
}

}  // namespace bench

#endif  // OSTREL_BENCHMARK_SCENE_H
