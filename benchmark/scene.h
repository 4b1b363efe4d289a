#ifndef OSTREL_BENCHMARK_SCENE_H
#define OSTREL_BENCHMARK_SCENE_H

// The benchmark's clouds. The feeder and the floor program both build them
// from here, with a generator of their own, so that both see the same floats.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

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

struct Pose
{
  double x, y, z, roll, pitch, yaw;
  // T(x, y, z) * Rz(yaw) * Ry(pitch) * Rx(roll), composed in float as the node composes its guess:
  // the registration's path depends on the guess to the last bit.
  Eigen::Matrix4f Matrix() const
  {
    const Eigen::Translation3f t(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
    const Eigen::AngleAxisf rx(static_cast<float>(roll), Eigen::Vector3f::UnitX());
    const Eigen::AngleAxisf ry(static_cast<float>(pitch), Eigen::Vector3f::UnitY());
    const Eigen::AngleAxisf rz(static_cast<float>(yaw), Eigen::Vector3f::UnitZ());
    return (t * rz * ry * rx).matrix();
  }
};

// Where the child sensor sits in the parent's frame: what the calibration should find.
inline Pose Mounting() { return {1.2, -0.35, 0.25, 0.01, -0.02, 0.06}; }
// A tape-measure guess of it, handed to the node as its initial x, y, z, roll, pitch, yaw.
inline Pose RoughGuess() { return {1.0, -0.3, 0.2, 0.0, 0.0, 0.05}; }

// Number of child variants the pairs cycle through, so that no registration starts at its own optimum.
constexpr int kChildVariants = 4;

// Empty when `points` looks like a metric LiDAR scan in KITTI's layout, otherwise why not.
inline std::string ScanDefect(const Points& points)
{
  if (points.size() < 1000)
    return "fewer than 1000 records";
  bool all_whole = true;
  float max_reflectance = 0.0f;
  float max_coordinate = 0.0f;
  for (const Point& p : points)
  {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || !std::isfinite(p.intensity))
      return "non-finite values";
    all_whole = all_whole && p.x == std::round(p.x) && p.y == std::round(p.y) && p.z == std::round(p.z);
    max_reflectance = std::max(max_reflectance, p.intensity);
    max_coordinate = std::max({max_coordinate, std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
  }
  std::ostringstream why;
  if (all_whole)
    why << "every coordinate is a whole number (a pixel grid, not metres)";
  else if (max_reflectance > 1.0f)
    why << "reflectance reaches " << max_reflectance << ", KITTI's lies in [0, 1]";
  else if (max_coordinate > 250.0f)
    why << "coordinates reach " << max_coordinate << " m";
  return why.str();
}

// Reads flat float32 records x, y, z, reflectance. Empty `why` on success.
inline Points LoadScan(const std::string& path, std::string& why)
{
  Points points;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr)
  {
    why = "absent";
    return points;
  }
  std::fseek(file, 0, SEEK_END);
  const long bytes = std::ftell(file);
  std::fseek(file, 0, SEEK_SET);
  if (bytes <= 0 || bytes % static_cast<long>(sizeof(Point)) != 0)
  {
    std::fclose(file);
    why = "size is not a whole number of 16-byte records";
    return points;
  }
  points.resize(static_cast<std::size_t>(bytes) / sizeof(Point));
  const std::size_t read = std::fread(points.data(), sizeof(Point), points.size(), file);
  std::fclose(file);
  if (read != points.size())
  {
    why = "short read";
    return {};
  }
  why = ScanDefect(points);
  if (!why.empty())
    points.clear();
  return points;
}

// A street-like scene for machines without the real scan: ground whose density
// falls with range as a spinning sensor's does, facades, parked boxes and poles.
inline Points SyntheticScene(std::size_t count)
{
  Rng rng(7);
  Points points;
  points.reserve(count);
  auto add = [&](double x, double y, double z) {
    points.push_back({static_cast<float>(x + 0.01 * rng.Normal()), static_cast<float>(y + 0.01 * rng.Normal()),
                      static_cast<float>(z + 0.01 * rng.Normal()), static_cast<float>(rng.Uniform())});
  };
  struct Box
  {
    double x, y, w, d, h;
  };
  const Box boxes[] = {{6, 3, 4.5, 1.8, 1.5}, {-9, -4, 4.2, 1.7, 1.4}, {14, -5, 4.6, 1.9, 1.6},
                       {-4, 5, 2.0, 2.0, 2.5}, {22, 4, 3.0, 6.0, 3.0},  {-18, 2, 5.0, 2.0, 1.8}};
  while (points.size() < count)
  {
    const double pick = rng.Uniform();
    if (pick < 0.5)
    {
      const double r = 2.5 + 45.0 * rng.Uniform() * rng.Uniform();
      const double a = 6.283185307179586 * rng.Uniform();
      add(r * std::cos(a), r * std::sin(a), -1.7);
    }
    else if (pick < 0.75)
    {
      const double side = rng.Uniform() < 0.5 ? 9.0 : -11.0;
      add(-40.0 + 80.0 * rng.Uniform(), side, -1.7 + 8.0 * rng.Uniform());
    }
    else if (pick < 0.95)
    {
      const Box& b = boxes[rng.Below(6)];
      const double u = rng.Uniform(), v = rng.Uniform();
      switch (rng.Below(5))
      {
        case 0: add(b.x + u * b.w, b.y, -1.7 + v * b.h); break;
        case 1: add(b.x + u * b.w, b.y + b.d, -1.7 + v * b.h); break;
        case 2: add(b.x, b.y + u * b.d, -1.7 + v * b.h); break;
        case 3: add(b.x + b.w, b.y + u * b.d, -1.7 + v * b.h); break;
        default: add(b.x + u * b.w, b.y + v * b.d, -1.7 + b.h); break;
      }
    }
    else
    {
      const int pole = static_cast<int>(rng.Below(8));
      const double a = 6.283185307179586 * rng.Uniform();
      add(-30.0 + 8.5 * pole + 0.15 * std::cos(a), 7.5 + 0.15 * std::sin(a), -1.7 + 6.0 * rng.Uniform());
    }
  }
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

inline Points ParentCloud(const Points& base, std::size_t count) { return Resample(base, count, 1); }

// The same scene sampled afresh, with 1 cm of noise on each axis, in the child sensor's frame.
inline Points ChildCloud(const Points& base, std::size_t count, int variant)
{
  Points points = Resample(base, count, 100 + static_cast<std::uint64_t>(variant));
  Rng noise(200 + static_cast<std::uint64_t>(variant));
  const Eigen::Matrix4f to_child = Mounting().Matrix().inverse();
  for (Point& p : points)
  {
    const Eigen::Vector4f q(p.x + 0.01f * static_cast<float>(noise.Normal()),
                            p.y + 0.01f * static_cast<float>(noise.Normal()),
                            p.z + 0.01f * static_cast<float>(noise.Normal()), 1.0f);
    const Eigen::Vector4f c = to_child * q;
    p.x = c.x();
    p.y = c.y();
    p.z = c.z();
  }
  return points;
}

// The scene the clouds are cut from, and a line that says which it is.
inline std::pair<Points, std::string> BaseScene(const std::string& scan_a, const std::string& scan_b)
{
  std::string why_a, why_b;
  Points a = LoadScan(scan_a, why_a);
  LoadScan(scan_b, why_b);
  std::string note = "scan B " + (why_b.empty() ? std::string("plausible, unused") : "not used: " + why_b);
  if (!a.empty())
    return {std::move(a), "scan A (" + scan_a + "); " + note};
  return {SyntheticScene(120000), "synthetic street scene (scan A " + why_a + "); " + note};
}
}  // namespace bench

#endif  // OSTREL_BENCHMARK_SCENE_H
