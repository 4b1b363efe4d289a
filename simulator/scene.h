#ifndef OSTREL_SIMULATOR_SCENE_H
#define OSTREL_SIMULATOR_SCENE_H

#include <optional>
#include <vector>

#include <Eigen/Geometry>

namespace ostrel_sim
{
// Fraction of light a surface sends back at normal incidence.
struct Material
{
  double reflectivity;
};

struct Ray
{
  Eigen::Vector3d origin;
  Eigen::Vector3d direction;  // unit length
};

struct Hit
{
  double range;
  Eigen::Vector3d normal;  // unit length, facing the ray
  Material material;
};

// A box of any orientation: walls, buildings, crates, and tilted boxes that
// stand in for ramps and panels.
struct OrientedBox
{
  Eigen::Vector3d center;
  Eigen::Matrix3d R_world_box;
  Eigen::Vector3d half_extents;
  Material material;
};

// An upright cylinder standing on `base`, closed by a flat top.
struct Pole
{
  Eigen::Vector3d base;
  double radius;
  double height;
  Material material;
};

// Static world, z up, the ground plane at z = 0.
class Scene
{
public:
  explicit Scene(Material ground) : ground_(ground) {}

  void Add(const OrientedBox& box) { boxes_.push_back(box); }
  void Add(const Pole& pole) { poles_.push_back(pole); }

  // The nearest surface the ray meets between min_range and max_range.
  std::optional<Hit> Cast(const Ray& ray, double min_range, double max_range) const;

private:
  Material ground_;
  std::vector<OrientedBox> boxes_;
  std::vector<Pole> poles_;
};

// A walled yard about 40 m x 30 m with buildings beyond its walls, and inside
// it containers, crates, poles, a ramp and tilted panels: surfaces facing every
// direction, so that a registration is constrained in all six degrees of freedom.
Scene MakeYardScene();
}  // namespace ostrel_sim

#endif  // OSTREL_SIMULATOR_SCENE_H
