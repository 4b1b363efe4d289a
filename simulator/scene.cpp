/*
 * Finds the first surface a ray meets in a world of flat ground, oriented boxes and upright poles,
 * and builds the yard from those shapes. Each shape has its own cast, which yields a distance, a
 * normal and a material, or nothing. Scene::Cast tries every shape and keeps the nearest hit
 * within the range limits. Distances come out as multiples of the ray's direction, so they are
 * true lengths only while that direction has unit length.
 */
#include "scene.h"

#include "ostrel/core/pose.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel_sim
{
namespace
{
constexpr double kInfinity = std::numeric_limits<double>::infinity();

const Material kAsphalt{0.12};
const Material kConcrete{0.35};
const Material kBrick{0.25};
const Material kPaintedSteel{0.55};
const Material kWood{0.30};
const Material kGalvanized{0.60};
const Material kSignFace{0.90};
const Material kSolarGlass{0.08};
const Material kBark{0.20};

bool InRange(double t, double min_range, double max_range)
{
  return t >= min_range && t <= max_range;
}

std::optional<Hit> CastGround(const Ray& ray, const Material& ground)
{
  // A level or rising ray never comes down to the ground, and this test also keeps the division
  // below away from zero. From 1.8 m up with a direction z of -0.6, the hit lies at 1.8 / 0.6 = 3
  // m.
  if (ray.direction.z() >= 0.0 || ray.origin.z() <= 0.0)
    return std::nullopt;
  return Hit{-ray.origin.z() / ray.direction.z(), Eigen::Vector3d::UnitZ(), ground};
}

// Slab test in the box's own frame; divisions by a zero direction component
// give infinities, which the min/max below handle as parallel slabs.
std::optional<Hit> CastBox(const Ray& ray, const OrientedBox& box)
{
  // The transpose of a rotation is its inverse. Turning the ray keeps its length, so distances
  // found in the box's frame hold in the world too.
  const Eigen::Matrix3d R_box_world = box.R_world_box.transpose();
  const Eigen::Vector3d origin = R_box_world * (ray.origin - box.center);
  const Eigen::Vector3d direction = R_box_world * ray.direction;

  double t_enter = -kInfinity;
  double t_leave = kInfinity;
  int enter_axis = 0;
  for (int axis = 0; axis < 3; ++axis)
  {
    const double inverse = 1.0 / direction[axis];
    double t_near = (-box.half_extents[axis] - origin[axis]) * inverse;
    double t_far = (box.half_extents[axis] - origin[axis]) * inverse;
    if (t_near > t_far)
      std::swap(t_near, t_far);
    // The ray is inside the box only once it has entered all three slabs, so the latest entry
    // counts and its axis names the face that was hit. Entering x at 4 and y at 2.5, and leaving
    // them at 6 and 5, it is inside from 4 to 5 and came in through an x face.
    if (t_near > t_enter)
    {
      t_enter = t_near;
      enter_axis = axis;
    }
    t_leave = std::min(t_leave, t_far);
  }
  // A sensor inside a box sees nothing of it: no back faces.
  if (!(t_enter <= t_leave) || t_enter <= 0.0)
    return std::nullopt;

  Eigen::Vector3d normal = Eigen::Vector3d::Zero();
  // The face that was entered looks against the ray's travel along that axis.
  normal[enter_axis] = direction[enter_axis] > 0.0 ? -1.0 : 1.0;
  return Hit{t_enter, box.R_world_box * normal, box.material};
}

std::optional<Hit> CastPoleSide(const Ray& ray, const Pole& pole)
{
  // Seen from above the pole is a circle, so the side is hit where |offset + t * direction| equals
  // the radius: a * t^2 + 2 * half_b * t + c = 0.
  const Eigen::Vector2d offset = ray.origin.head<2>() - pole.base.head<2>();
  const Eigen::Vector2d direction = ray.direction.head<2>();
  const double a = direction.squaredNorm();
  const double half_b = offset.dot(direction);
  const double c = offset.squaredNorm() - pole.radius * pole.radius;
  const double discriminant = half_b * half_b - a * c;
  // A vertical ray (a == 0) can meet only the top, and an origin within the radius of the axis (c
  // <= 0) gets no side hit.
  if (a == 0.0 || discriminant < 0.0 || c <= 0.0)
    return std::nullopt;
  // The smaller root is the near side. For a level ray aimed at an axis 5 m away with radius 0.5,
  // half_b is -5, c is 24.75 and the discriminant 0.25, so t = 5 - 0.5 = 4.5.
  const double t = (-half_b - std::sqrt(discriminant)) / a;
  const double z = ray.origin.z() + t * ray.direction.z() - pole.base.z();
  // The far root is not tried: a ray that passes above the rim on the near side and comes down
  // inside it is left to CastPoleTop.
  if (t <= 0.0 || z < 0.0 || z > pole.height)
    return std::nullopt;
  const Eigen::Vector2d radial = (offset + t * direction) / pole.radius;
  return Hit{t, Eigen::Vector3d(radial.x(), radial.y(), 0.0), pole.material};
}

std::optional<Hit> CastPoleTop(const Ray& ray, const Pole& pole)
{
  const double top = pole.base.z() + pole.height;
  if (ray.direction.z() >= 0.0 || ray.origin.z() <= top)
    return std::nullopt;
  const double t = (top - ray.origin.z()) / ray.direction.z();
  const Eigen::Vector3d point = ray.origin + t * ray.direction;
  if ((point.head<2>() - pole.base.head<2>()).norm() > pole.radius)
    return std::nullopt;
  return Hit{t, Eigen::Vector3d::UnitZ(), pole.material};
}

void KeepNearest(std::optional<Hit>& nearest, const std::optional<Hit>& candidate, double min_range, double max_range)
{
  // A hit closer than min_range is dropped before the comparison, so it does not hide what stands
  // behind it.
  if (!candidate || !InRange(candidate->range, min_range, max_range))
    return;
  // On an exact tie the earlier candidate stays: ground first, then boxes, then poles.
  if (!nearest || candidate->range < nearest->range)
    nearest = candidate;
}

Eigen::Matrix3d Rotation(double roll, double pitch, double yaw)
{
  return ostrel::PoseRotation(roll, pitch, yaw);
}

// A box resting on the ground, turned about the vertical.
OrientedBox Block(double x, double y, double yaw, double length, double width, double height, Material material)
{
  // Takes full sizes and halves them for OrientedBox. Half the height as the centre's z puts the
  // underside at z = 0.
  return {Eigen::Vector3d(x, y, height / 2), Rotation(0, 0, yaw), Eigen::Vector3d(length, width, height) / 2, material};
}

OrientedBox Tilted(Eigen::Vector3d center, double roll, double pitch, double yaw, Eigen::Vector3d size,
                   Material material)
{
  // Also takes full sizes, but the centre is used as given, so the caller must choose a z that
  // suits the tilt.
  return {center, Rotation(roll, pitch, yaw), size / 2, material};
}

Pole Upright(double x, double y, double radius, double height, Material material)
{
  return {Eigen::Vector3d(x, y, 0.0), radius, height, material};
}

void AddBoundary(Scene& scene)
{
  // Walls of different heights, a gate in the south wall, and buildings
  // beyond them that the upper beams still reach over the walls.
  scene.Add(Block(0.0, 15.15, 0.0, 40.6, 0.3, 4.0, kConcrete));
  scene.Add(Block(-12.15, -15.15, 0.0, 16.3, 0.3, 3.0, kConcrete));
  // The first south wall ends at x = -12.15 + 8.15 = -4 and this one starts at 10.15 - 10.15 = 0,
  // which leaves a gate 4 m wide.
  scene.Add(Block(10.15, -15.15, 0.0, 20.3, 0.3, 3.0, kConcrete));
  scene.Add(Block(-20.15, 0.0, 0.0, 0.3, 30.0, 5.0, kBrick));
  scene.Add(Block(20.15, 0.0, 0.0, 0.3, 30.0, 3.5, kConcrete));
  scene.Add(Block(6.0, 22.0, 0.05, 24.0, 9.0, 12.0, kBrick));
  scene.Add(Block(-2.0, -27.0, -0.08, 30.0, 10.0, 9.0, kConcrete));
  scene.Add(Block(28.0, 4.0, 0.0, 8.0, 20.0, 7.0, kBrick));
}

void AddBlocks(Scene& scene)
{
  scene.Add(Block(8.0, 6.0, 0.3, 6.0, 2.4, 2.6, kPaintedSteel));    // container
  scene.Add(Block(9.5, 9.2, 0.3, 6.0, 2.4, 2.6, kPaintedSteel));    // its neighbour
  scene.Add(Block(4.0, -7.0, -0.5, 5.0, 2.0, 2.1, kPaintedSteel));  // van
  scene.Add(Block(12.0, -2.0, 1.2, 4.0, 0.6, 0.9, kConcrete));      // barrier
  scene.Add(Block(-8.0, -6.0, 0.7, 1.2, 1.2, 1.2, kWood));          // crates
  scene.Add(Block(-6.5, -6.2, -0.2, 1.0, 1.0, 1.0, kWood));
  scene.Add(Block(-7.4, -4.6, 0.1, 0.8, 0.8, 2.0, kWood));
  scene.Add(Block(-13.0, 9.0, 0.0, 6.0, 5.0, 2.5, kBrick));      // shed
  scene.Add(Block(15.0, -10.0, 0.9, 3.0, 3.0, 1.5, kConcrete));  // plinth
}

void AddSlantedSurfaces(Scene& scene)
{
  // The shed's roof falls to the south; the ramp climbs to the east; the
  // panels lean in other directions, so no single tilt axis dominates.
  scene.Add(Tilted({-13.0, 9.0, 2.95}, 0.25, 0.0, 0.0, {6.6, 5.8, 0.16}, kWood));
  // Half the 6 m length times sin 0.2 is about 0.6 m, so the ramp's middle plane runs from just
  // below the ground in the west to about 1.15 m in the east.
  scene.Add(Tilted({-5.0, 8.0, 0.55}, 0.0, -0.2, 0.0, {6.0, 3.0, 0.2}, kConcrete));
  scene.Add(Tilted({14.0, 9.0, 2.6}, 0.2, 0.35, -0.6, {0.1, 4.0, 2.4}, kSignFace));
  scene.Add(Tilted({-10.0, -11.0, 1.4}, 0.5, 0.0, 0.3, {4.0, 2.0, 0.08}, kSolarGlass));
  scene.Add(Tilted({-2.0, -10.5, 1.2}, -0.4, 0.3, 1.1, {3.0, 1.6, 0.08}, kPaintedSteel));
}

void AddPoles(Scene& scene)
{
  for (const Eigen::Vector2d& at : {Eigen::Vector2d(-3, -3), Eigen::Vector2d(6, 2), Eigen::Vector2d(-10, 3),
                                    Eigen::Vector2d(10, -10), Eigen::Vector2d(0, 10), Eigen::Vector2d(16, 3)})
    scene.Add(Upright(at.x(), at.y(), 0.12, 5.0, kGalvanized));
  for (const Eigen::Vector2d& at : {Eigen::Vector2d(2, -2), Eigen::Vector2d(3, -2.8), Eigen::Vector2d(4, -3.6)})
    scene.Add(Upright(at.x(), at.y(), 0.1, 1.0, kPaintedSteel));
  scene.Add(Upright(-15.0, -4.0, 0.3, 4.0, kBark));
  scene.Add(Upright(13.6, 10.6, 0.08, 1.8, kGalvanized));  // sign legs
  scene.Add(Upright(14.4, 7.4, 0.08, 1.8, kGalvanized));
}
}  // namespace

std::optional<Hit> Scene::Cast(const Ray& ray, double min_range, double max_range) const
{
  std::optional<Hit> nearest;
  KeepNearest(nearest, CastGround(ray, ground_), min_range, max_range);
  for (const OrientedBox& box : boxes_)
    KeepNearest(nearest, CastBox(ray, box), min_range, max_range);
  for (const Pole& pole : poles_)
  {
    // Side and top are separate candidates, as a ray from above may meet either one first.
    KeepNearest(nearest, CastPoleSide(ray, pole), min_range, max_range);
    KeepNearest(nearest, CastPoleTop(ray, pole), min_range, max_range);
  }
  return nearest;
}

Scene MakeYardScene()
{
  // The order of the calls below matters only for exact ties, since Cast compares every shape.
  Scene scene(kAsphalt);
  AddBoundary(scene);
  AddBlocks(scene);
  AddSlantedSurfaces(scene);
  AddPoles(scene);
  return scene;
}
}  // namespace ostrel_sim
