#include "ostrel/core/refinement/refinement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "ostrel/core/bounds.h"
#include "ostrel/core/estimate_quality.h"
#include "ostrel/core/pose.h"
#include "ostrel/core/refinement/describe_refinement.h"
#include "ostrel/core/registration/nearest_points.h"
#include "ostrel/core/registration/occupied_cubes.h"
#include "ostrel/core/verdict/describe_verdict.h"

namespace ostrel
{
namespace
{
typedef Eigen::Matrix<double, 6, 1> Vector6d;
typedef Eigen::Matrix<double, 6, 6> Matrix6d;

// The child is thinned to this for the refinement, whatever the registration's voxel size.
constexpr double kChildThinning = 0.1;
// A parent point's surface is the plane of its nearest neighbours. Where they
// lie along one ring (the sparse near field) the plane across the ring is
// kept: on the ground it is still the ground, and leaving those points out
// moved the real pairs' ends away from their references.
constexpr int kNormalNeighbours = 20;
// Correspondence reach of each stage (m): wide first to gather the scene, then
// narrow so that points off the parent's surfaces no longer pull.
constexpr double kStageReach[] = {1.0, 0.5, 0.25};
constexpr int kStageIterationCap = 100;
// A stage has settled when a step moves less than this, or when its last
// steps only swing within a tenth of a millimetre: a point at the reach that
// steps in and out keeps a swing that small going for good.
constexpr double kSettledM = 1e-5;
constexpr double kSettledRad = 1e-6;
constexpr int kSwingSteps = 10;
constexpr double kSwingM = 1e-4;
constexpr double kSwingRad = 1e-5;
constexpr int kMinMatches = 100;
// With SurfaceKind::kPlanesOnly, neighbours whose second spread is below this
// share of their widest lie along a line (one ring of a sparse sensor), whose
// normal is any direction across it: such a point has no surface.
constexpr double kPlaneSpread = 0.05;

// Scenes: a parent cloud's cells of this side within this reach; a pair shares
// its scene with a kept one when this share of its cells are also the kept one's.
constexpr double kSignatureCell = 0.5;
constexpr double kSignatureReach = 40.0;
constexpr int kSignatureStride = 4;
constexpr double kSameSceneShare = 0.5;

// Bounds. Residuals of points on one surface patch err together (the parent's
// sampling of it, the child's range bias on it): they are summed per cell of
// this side before their spread is taken, as one observation each.
constexpr double kClusterCell = 1.0;
// The 95 % quantile of a normal error.
constexpr double kNormal95 = 1.96;
// The cell model's bound is that times what the simulated mountings needed
// beyond it: with the cells alone 90 % of their axis errors lay within the
// bound, 95 % within 1.2 times it, all but three of 264 within 1.5 times.
constexpr double kCellBoundScale = kNormal95 * 1.5;
// Real scans carry errors that bias a whole stretch of the view alike (the
// sweep distorted by the car's motion, a beam's angle or range off), which
// the cells' noise does not show. So the gradients are also summed per sector
// of the child's azimuth, and the sectors' spread is taken with that of their
// neighbours up to a quarter turn away (triangular weights, round the circle):
// a field that runs smoothly across the view enters it, where sectors taken
// as independent would average it away. Four sets of sectors, each turned a
// quarter sector on, are averaged so that no boundary is special.
constexpr int kSectors = 16;
constexpr int kSectorLag = 4;
constexpr int kSectorPhases = 4;
// Rotation is weighed against translation at this lever arm when a direction
// is judged free: a turn of 0.1 rad counts as a move of 1 m.
constexpr double kLeverArm = 10.0;
// A direction with less than this share of the strongest one's information is left as it is.
constexpr double kFreeDirection = 1e-9;

std::int64_t CellKey(const Eigen::Vector3d& point, double side)
{
  const auto index = [side](double value) { return static_cast<std::int64_t>(std::floor(value / side)) & 0xFFFFF; };
  return (index(point.x()) << 40) | (index(point.y()) << 20) | index(point.z());
}

std::vector<std::int64_t> SignatureOf(const Cloud& parent)
{
  std::vector<std::int64_t> cells;
  for (std::size_t i = 0; i < parent.size(); i += kSignatureStride)
  {
    const Eigen::Vector3d point = parent[i].getVector3fMap().cast<double>();
    if (point.cwiseAbs().maxCoeff() <= kSignatureReach)
      cells.push_back(CellKey(point, kSignatureCell));
  }
  std::sort(cells.begin(), cells.end());
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  return cells;
}

double SharedShare(const std::vector<std::int64_t>& cells, const std::vector<std::int64_t>& kept)
{
  if (cells.empty())
    return 1.0;
  std::size_t shared = 0;
  for (auto a = cells.begin(), b = kept.begin(); a != cells.end() && b != kept.end();)
  {
    if (*a < *b)
      ++a;
    else if (*b < *a)
      ++b;
    else
      ++shared, ++a, ++b;
  }
  return static_cast<double>(shared) / cells.size();
}

// The parent's surfaces: for a point, the nearest parent point and the normal
// of the plane its neighbours span, worked out once per parent point when first asked.
class ParentSurfaces
{
public:
  ParentSurfaces(const Cloud::Ptr& parent, SurfaceKind kind)
    : cloud_(parent),
      kind_(kind),
      nearest_(*parent),
      occupied_(*parent, kStageReach[0]),
      normals_(parent->size()),
      known_(parent->size(), kUnknown)
  {
  }

  // Child point `child_index` of the scene, moved to `moved`: each is asked again at every step.
  bool Match(std::size_t child_index, const Eigen::Vector3d& moved, double reach, Eigen::Vector3d& surface_point,
             Eigen::Vector3d& normal, double& distance)
  {
    if (cloud_->empty())
      return false;
    Point query;
    query.getVector3fMap() = moved.cast<float>();
    if (child_index >= tracks_.size())
      tracks_.resize(child_index + 1);
    // Where a view overlaps another in part, most of its points have no
    // parent point within reach, which a search takes longest to tell.
    if (!occupied_.MayHoldWithin(query, reach))
      return false;
    int nearest = 0;
    float squared = 0.0f;
    if (!nearest_.NearestTracked(query, tracks_[child_index], nearest, squared) || squared > reach * reach)
      return false;
    // A parent point's first match weighs as if at the distance its normal's
    // own search leaves (to itself: none), as it always has.
    const bool first_look = known_[nearest] == kUnknown;
    if (!HasSurface(nearest))
      return false;
    surface_point = (*cloud_)[nearest].getVector3fMap().cast<double>();
    normal = normals_[nearest];
    distance = std::sqrt(static_cast<double>(first_look ? squared_[0] : squared));
    return true;
  }

private:
  enum Known : char
  {
    kUnknown,
    kSurface,
    kNoSurface
  };

  bool HasSurface(int index)
  {
    if (known_[index] == kUnknown)
      known_[index] = FitNormal(index) ? kSurface : kNoSurface;
    return known_[index] == kSurface;
  }

  bool FitNormal(int index)
  {
    if (nearest_.Nearest((*cloud_)[index], kNormalNeighbours, indices_, squared_) < kNormalNeighbours / 2)
      return false;
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (int neighbour : indices_)
      mean += (*cloud_)[neighbour].getVector3fMap().cast<double>();
    mean /= static_cast<double>(indices_.size());
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    for (int neighbour : indices_)
    {
      const Eigen::Vector3d offset = (*cloud_)[neighbour].getVector3fMap().cast<double>() - mean;
      covariance += offset * offset.transpose();
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
    normals_[index] = solver.eigenvectors().col(0);
    return kind_ == SurfaceKind::kAnyNeighbours || solver.eigenvalues()(1) >= kPlaneSpread * solver.eigenvalues()(2);
  }

  Cloud::Ptr cloud_;
  SurfaceKind kind_;
  NearestPoints nearest_;
  OccupiedCubes occupied_;
  std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>> normals_;
  std::vector<char> known_;
  std::vector<NearestPoints::Track> tracks_;  // of each child point, from step to step
  std::vector<int> indices_;
  std::vector<float> squared_;
};

struct Pose6
{
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

// The point-to-plane problem linearised at one pose: a step (turn about the
// parent's axes at the child's origin, then move) of J·δ changes a residual by J·δ.
struct Linearisation
{
  Matrix6d information = Matrix6d::Zero();  // Σ w J Jᵀ
  Vector6d gradient = Vector6d::Zero();     // Σ w r J
  double squared_sum = 0.0;                 // Σ w r²
  double weight_sum = 0.0;
  int matches = 0;  // child points within the reach of a parent point
  // Σ w r J of the matches on each cell of the parent's surfaces (only when asked for).
  std::unordered_map<std::int64_t, Vector6d, std::hash<std::int64_t>, std::equal_to<std::int64_t>,
                     Eigen::aligned_allocator<std::pair<const std::int64_t, Vector6d>>>
      cells;
  // Σ w r J of the matches of each sector of the child's azimuth (SectorIndex; only with the cells).
  std::vector<Vector6d, Eigen::aligned_allocator<Vector6d>> sectors;
};

// The azimuth of a child point in the child's own frame, in turns from 0 to 1.
double AzimuthTurns(const Point& child_point)
{
  return (std::atan2(static_cast<double>(child_point.y), static_cast<double>(child_point.x)) + M_PI) / (2.0 * M_PI);
}

// Where the sector of a point at `turns` lies in Linearisation::sectors: each
// scene holds kSectorPhases sets of kSectors, set `phase` turned on by `phase` quarter sectors.
int SectorIndex(double turns, std::size_t scene, int phase)
{
  const double turned = turns + static_cast<double>(phase) / (kSectors * kSectorPhases);
  const int sector = static_cast<int>(std::floor((turned - std::floor(turned)) * kSectors)) % kSectors;
  return (static_cast<int>(scene) * kSectorPhases + phase) * kSectors + sector;
}

// Full weight up to the last fifth of the reach, then down to none at it: a
// point that crosses the reach then pulls a little, not all at once, which
// kept a simulated mounting swinging by half a millimetre.
double EdgeWeight(double distance, double reach)
{
  constexpr double kEdge = 0.2;
  return std::clamp((reach - distance) / (kEdge * reach), 0.0, 1.0);
}

Linearisation Linearise(const std::vector<ScenePair>& scenes, std::vector<ParentSurfaces>& surfaces, const Pose6& pose,
                        double reach, bool with_cells)
{
  Linearisation at;
  if (with_cells)
    at.sectors.assign(scenes.size() * kSectorPhases * kSectors, Vector6d::Zero());
  Eigen::Vector3d surface_point;
  Eigen::Vector3d normal;
  double distance = 0.0;
  for (std::size_t s = 0; s < scenes.size(); ++s)
    for (std::size_t i = 0; i < scenes[s].child->size(); ++i)
    {
      const Point& child_point = (*scenes[s].child)[i];
      const Eigen::Vector3d turned = pose.rotation * child_point.getVector3fMap().cast<double>();
      const Eigen::Vector3d moved = turned + pose.translation;
      if (!surfaces[s].Match(i, moved, reach, surface_point, normal, distance))
        continue;
      const double residual = normal.dot(moved - surface_point);
      const double weight = EdgeWeight(distance, reach);
      Vector6d jacobian;
      jacobian << turned.cross(normal), normal;
      at.information.noalias() += weight * jacobian * jacobian.transpose();
      at.gradient += weight * residual * jacobian;
      at.squared_sum += weight * residual * residual;
      at.weight_sum += weight;
      ++at.matches;
      if (with_cells)
      {
        const std::int64_t cell = CellKey(surface_point, kClusterCell) | (static_cast<std::int64_t>(s) << 60);
        auto found = at.cells.find(cell);
        if (found == at.cells.end())
          found = at.cells.emplace(cell, Vector6d::Zero()).first;
        found->second += weight * residual * jacobian;
        const double turns = AzimuthTurns(child_point);
        for (int phase = 0; phase < kSectorPhases; ++phase)
          at.sectors[SectorIndex(turns, s, phase)] += weight * residual * jacobian;
      }
    }
  return at;
}

// Rotation in units of the lever arm, so that its information compares with translation's.
Vector6d Scaling()
{
  Vector6d scale;
  scale << Eigen::Vector3d::Constant(1.0 / kLeverArm), Eigen::Vector3d::Ones();
  return scale;
}

// Eigen-directions of the (scaled) information: those it holds, and those the
// scene leaves free, which a step does not move along.
struct Directions
{
  Eigen::SelfAdjointEigenSolver<Matrix6d> solver;
  double floor = 0.0;

  explicit Directions(const Matrix6d& information)
    : solver(Scaling().asDiagonal() * information * Scaling().asDiagonal())
  {
    floor = kFreeDirection * std::max(0.0, solver.eigenvalues().maxCoeff());
  }
  bool held(int k) const { return solver.eigenvalues()(k) > floor && floor > 0.0; }
  // The inverse of the information over the held directions, in the problem's own units.
  Matrix6d HeldInverse() const
  {
    Matrix6d inverse = Matrix6d::Zero();
    for (int k = 0; k < 6; ++k)
      if (held(k))
        inverse += solver.eigenvectors().col(k) * solver.eigenvectors().col(k).transpose() / solver.eigenvalues()(k);
    return Scaling().asDiagonal() * inverse * Scaling().asDiagonal();
  }
};

Vector6d StepOf(const Linearisation& at)
{
  return -Directions(at.information).HeldInverse() * at.gradient;
}

// Whether every pose of `recent` lies within the swing of the last.
bool OnlySwings(const std::vector<Pose6>& recent)
{
  if (static_cast<int>(recent.size()) < kSwingSteps)
    return false;
  const Pose6& last = recent.back();
  return std::all_of(recent.begin(), recent.end(), [&last](const Pose6& pose) {
    return (pose.translation - last.translation).norm() < kSwingM &&
           Eigen::AngleAxisd(pose.rotation * last.rotation.transpose()).angle() < kSwingRad;
  });
}

void Apply(const Vector6d& step, Pose6& pose)
{
  const Eigen::Vector3d turn = step.head<3>();
  const double angle = turn.norm();
  if (angle > 0.0)
    pose.rotation = Eigen::AngleAxisd(angle, turn / angle).toRotationMatrix() * pose.rotation;
  pose.translation += step.tail<3>();
}

// d(roll, pitch, yaw) per turn about the parent's axes, at `pose`.
Eigen::Matrix3d AnglesPerTurn(const Pose& pose)
{
  const Eigen::Matrix3d at = PoseRotation(pose.roll, pose.pitch, pose.yaw);
  constexpr double kNudge = 1e-6;
  Eigen::Matrix3d turn_per_angle;
  for (int k = 0; k < 3; ++k)
  {
    double angles[3] = {pose.roll, pose.pitch, pose.yaw};
    angles[k] += kNudge;
    const Eigen::AngleAxisd turn(PoseRotation(angles[0], angles[1], angles[2]) * at.transpose());
    turn_per_angle.col(k) = turn.axis() * turn.angle() / kNudge;
  }
  const Eigen::FullPivLU<Eigen::Matrix3d> lu(turn_per_angle);
  if (!lu.isInvertible())
    return Eigen::Matrix3d::Constant(std::numeric_limits<double>::infinity());
  return lu.inverse();
}

double BoundOf(double variance, double scale)
{
  return variance >= 0.0 ? scale * std::sqrt(variance) : std::numeric_limits<double>::infinity();
}

struct Bounds
{
  std::array<double, 6> pose;  // x, y, z, roll, pitch, yaw
  std::array<double, 6> axes;  // along and about the parent's axes (Axis)
  // The same from the scene's information alone (the cells): how well its
  // surfaces pin the child, apart from what a stretch of the view shares.
  std::array<double, 6> scene_axes;
  Matrix6d covariance = Matrix6d::Zero();        // Refinement::covariance
  Matrix6d scene_covariance = Matrix6d::Zero();  // Refinement::scene_covariance
};

Bounds Unbounded()
{
  Bounds bounds;
  bounds.pose.fill(std::numeric_limits<double>::infinity());
  bounds.axes.fill(std::numeric_limits<double>::infinity());
  bounds.scene_axes.fill(std::numeric_limits<double>::infinity());
  bounds.covariance.diagonal().setConstant(std::numeric_limits<double>::infinity());
  bounds.scene_covariance = bounds.covariance;
  return bounds;
}

// The spread of the per-cell gradients, as if each cell were one observation.
Matrix6d CellSpread(const Linearisation& at)
{
  Matrix6d spread = Matrix6d::Zero();
  for (const auto& cell : at.cells)
    spread.noalias() += cell.second * cell.second.transpose();
  return spread * static_cast<double>(at.cells.size()) / static_cast<double>(at.cells.size() - 6);
}

// The spread of the per-sector gradients, each with its neighbours', averaged
// over the sets of sectors; zero where too few sectors hold a match.
Matrix6d SectorSpread(const Linearisation& at)
{
  Matrix6d spread = Matrix6d::Zero();
  int filled = 0;
  for (std::size_t set = 0; set < at.sectors.size(); set += kSectors)
    for (int sector = 0; sector < kSectors; ++sector)
    {
      const Vector6d& gradient = at.sectors[set + sector];
      filled += gradient.isZero(0.0) ? 0 : 1;
      for (int lag = -kSectorLag; lag <= kSectorLag; ++lag)
      {
        const double weight = 1.0 - std::abs(lag) / (kSectorLag + 1.0);
        spread.noalias() += weight * gradient * at.sectors[set + (sector + lag + kSectors) % kSectors].transpose();
      }
    }
  const double sectors = static_cast<double>(filled) / kSectorPhases;
  if (sectors <= 1.0)
    return Matrix6d::Zero();
  return (0.5 * (spread + spread.transpose()) * sectors / (sectors - 1.0) / kSectorPhases).eval();
}

// Each axis's bound from `covariance` (turn about the parent's axes, then move): `scale` times its standard deviation.
Bounds BoundsOfCovariance(const Matrix6d& covariance, const Pose6& end, double scale)
{
  Bounds bounds;
  Eigen::Matrix4f end_matrix = Eigen::Matrix4f::Identity();
  end_matrix.block<3, 3>(0, 0) = end.rotation.cast<float>();
  const Eigen::Matrix3d angles_per_turn = AnglesPerTurn(PoseOf(end_matrix));
  const Eigen::Matrix3d angles = angles_per_turn * covariance.topLeftCorner<3, 3>() * angles_per_turn.transpose();
  for (int axis = 0; axis < 3; ++axis)
  {
    bounds.pose[kBoundX + axis] = bounds.axes[kAlongX + axis] = BoundOf(covariance(3 + axis, 3 + axis), scale);
    bounds.pose[kBoundRoll + axis] = BoundOf(angles(axis, axis), scale);
    bounds.axes[kAboutX + axis] = BoundOf(covariance(axis, axis), scale);
  }
  return bounds;
}

// The sectors' sandwich: each sector's pull weighed by the whole scene's
// information, so that a sector that leaves an axis free widens nothing by it.
Matrix6d SectorCovariance(const Linearisation& at)
{
  const Matrix6d inverse = Directions(at.information).HeldInverse();
  return inverse * SectorSpread(at) * inverse;
}

// `covariance` of the step of `pose` (turn about the parent's axes at the
// child's origin, then move), carried to the step of the inverse pose.
Matrix6d CovarianceOfInverse(const Matrix6d& covariance, const Pose6& pose)
{
  const Eigen::Matrix3d inverse_rotation = pose.rotation.transpose();
  Eigen::Matrix3d cross;  // cross * v = translation × v
  cross << 0.0, -pose.translation.z(), pose.translation.y(), pose.translation.z(), 0.0, -pose.translation.x(),
      -pose.translation.y(), pose.translation.x(), 0.0;
  Matrix6d step_of_inverse = Matrix6d::Zero();
  step_of_inverse.topLeftCorner<3, 3>() = -inverse_rotation;
  step_of_inverse.bottomLeftCorner<3, 3>() = -inverse_rotation * cross;
  step_of_inverse.bottomRightCorner<3, 3>() = -inverse_rotation;
  return step_of_inverse * covariance * step_of_inverse.transpose();
}

// 95 % bounds at the end, infinite along a free direction: on each axis the
// wider of two sandwiches through the inverse information, one letting the
// residuals of a patch err together (the cells), one letting a stretch of the
// view err together (`sector_covariance`).
Bounds BoundsOf(const Linearisation& at, const Pose6& end, const Matrix6d& sector_covariance)
{
  if (at.matches < kMinMatches || at.cells.size() <= 6)
    return Unbounded();
  const Directions directions(at.information);
  const Matrix6d inverse = directions.HeldInverse();
  Matrix6d cell_covariance = inverse * CellSpread(at) * inverse;
  // A free direction: as if it were known to a metre (0.1 rad) only, which no axis it touches survives.
  for (int k = 0; k < 6; ++k)
    if (!directions.held(k))
    {
      const Vector6d free = Scaling().cwiseInverse().asDiagonal() * directions.solver.eigenvectors().col(k);
      cell_covariance += free * free.transpose() / (Scaling().cwiseInverse().asDiagonal() * free).squaredNorm();
    }
  const Bounds cells = BoundsOfCovariance(cell_covariance, end, kCellBoundScale);
  const Bounds sectors = BoundsOfCovariance(sector_covariance, end, kNormal95);
  Bounds bounds;
  for (int axis = 0; axis < 6; ++axis)
  {
    bounds.pose[axis] = std::max(cells.pose[axis], sectors.pose[axis]);
    bounds.axes[axis] = std::max(cells.axes[axis], sectors.axes[axis]);
  }
  bounds.scene_axes = cells.axes;
  // Scaled so that kNormal95 standard deviations are the bounds given; the sum
  // holds each of the two on every axis, whichever is the wider there.
  bounds.scene_covariance = (kCellBoundScale / kNormal95) * (kCellBoundScale / kNormal95) * cell_covariance;
  bounds.covariance = bounds.scene_covariance + sector_covariance;
  return bounds;
}

// `covariance` of a step of a pose whose rotation is `rotation`, taken about
// and along the child's own axes instead of the parent's.
Matrix6d InChildAxes(const Matrix6d& covariance, const Eigen::Matrix3d& rotation)
{
  Matrix6d turn = Matrix6d::Zero();
  turn.topLeftCorner<3, 3>() = turn.bottomRightCorner<3, 3>() = rotation.transpose();
  return turn * covariance * turn.transpose();
}

bool EveryAxisWithinLimits(const Matrix6d& covariance)
{
  for (int axis = 0; axis < 3; ++axis)
    if (!(kNormal95 * std::sqrt(covariance(axis, axis)) <= kUnpinnedRad) ||
        !(kNormal95 * std::sqrt(covariance(3 + axis, 3 + axis)) <= kUnpinnedM))
      return false;
  return true;
}

// Whether the scene pins the pose on every axis when judged along either
// sensor's axes and at either sensor's origin: the four frames are the same
// for a pair and for it swapped, so the two get the same verdict. The parent's
// axes at the child's origin are Refinement::axis_bound95's own.
bool PinnedInAnotherFrame(const Matrix6d& scene_covariance, const Pose6& pose)
{
  const Matrix6d of_inverse = CovarianceOfInverse(scene_covariance, pose);
  return EveryAxisWithinLimits(InChildAxes(scene_covariance, pose.rotation)) || EveryAxisWithinLimits(of_inverse) ||
         EveryAxisWithinLimits(InChildAxes(of_inverse, pose.rotation.transpose()));
}

Eigen::Matrix4f MatrixOf(const Pose6& pose)
{
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  matrix.block<3, 3>(0, 0) = pose.rotation;
  matrix.block<3, 1>(0, 3) = pose.translation;
  return matrix.cast<float>();
}
}  // namespace

bool SceneKeeper::Consider(const Cloud& parent, const Cloud& child)
{
  if (static_cast<int>(scenes_.size()) >= kMaxRefinementScenes)
    return false;
  std::vector<std::int64_t> signature = SignatureOf(parent);
  for (const ScenePair& kept : scenes_)
    if (SharedShare(signature, kept.signature) >= kSameSceneShare)
      return false;
  ScenePair pair;
  pair.parent = UsablePoints(parent);
  pair.child.reset(new Cloud);
  const Cloud::Ptr finite_child = UsablePoints(child);
  if (!finite_child->empty())
    DownsampleCloud(finite_child, *pair.child, kChildThinning);
  pair.signature = std::move(signature);
  scenes_.push_back(std::move(pair));
  return true;
}

bool Refinement::pinned(int axis) const
{
  return pinned_in_another_frame || axis_bound95[axis] <= (axis >= kAboutX ? kUnpinnedRad : kUnpinnedM);
}

bool Refinement::pinned_whole() const
{
  for (int axis = 0; axis < 6; ++axis)
    if (!pinned(axis))
      return false;
  return true;
}

double Refinement::moved_m() const
{
  return TranslationBetween(start, T_parent_child);
}

double Refinement::moved_rad() const
{
  return RotationBetween(start, T_parent_child);
}

namespace
{
// A refinement that has not moved from `start` yet, and knows nothing of its bounds.
Refinement Unrefined(const std::vector<ScenePair>& scenes, const Eigen::Matrix4f& start)
{
  Refinement refinement;
  refinement.start = start;
  refinement.T_parent_child = start;
  refinement.scenes = static_cast<int>(scenes.size());
  refinement.bound95.fill(std::numeric_limits<double>::infinity());
  refinement.axis_bound95.fill(std::numeric_limits<double>::infinity());
  refinement.covariance.diagonal().setConstant(std::numeric_limits<double>::infinity());
  refinement.scene_covariance = refinement.covariance;
  return refinement;
}

std::vector<ParentSurfaces> SurfacesOf(const std::vector<ScenePair>& scenes, SurfaceKind kind)
{
  std::vector<ParentSurfaces> surfaces;
  surfaces.reserve(scenes.size());
  for (const ScenePair& scene : scenes)
    surfaces.emplace_back(scene.parent, kind);
  return surfaces;
}

// The pose of `transform`: a mean of rotations is not one, so the rotation nearest to it.
Pose6 NearestPose(const Eigen::Matrix4f& transform)
{
  Pose6 pose;
  pose.rotation = NearestRotation(transform);
  pose.translation = transform.block<3, 1>(0, 3).cast<double>();
  return pose;
}

// What the scene's surfaces pin of the answer at `pose`, from their covariance.
void SetSceneCovariance(const Matrix6d& scene_covariance, const Pose6& pose, Refinement& refinement)
{
  refinement.scene_covariance = scene_covariance;
  refinement.axis_bound95 = BoundsOfCovariance(scene_covariance, pose, kNormal95).axes;
  refinement.pinned_in_another_frame = PinnedInAnotherFrame(scene_covariance, pose);
}

// The end's figures and its bounds, taken at `pose` on the narrowest reach,
// the sectors' spread that of the registration that gave the answer where
// that was another (`answer_sectors`); false when too little matches there.
bool MeasureEnd(const std::vector<ScenePair>& scenes, std::vector<ParentSurfaces>& surfaces, const Pose6& pose,
                Refinement& refinement, const std::optional<Matrix6d>& answer_sectors = std::nullopt,
                Matrix6d* sectors = nullptr)
{
  const Linearisation end = Linearise(scenes, surfaces, pose, kStageReach[std::size(kStageReach) - 1], true);
  refinement.T_parent_child = MatrixOf(pose);
  refinement.matched_points = end.matches;
  refinement.residual_rms = end.weight_sum > 0.0 ? std::sqrt(end.squared_sum / end.weight_sum) : 0.0;
  const Matrix6d own_sectors = SectorCovariance(end);
  if (sectors != nullptr)
    *sectors = own_sectors;
  const Bounds bounds = BoundsOf(end, pose, answer_sectors.value_or(own_sectors));
  refinement.bound95 = bounds.pose;
  refinement.axis_bound95 = bounds.scene_axes;
  refinement.covariance = bounds.covariance;
  SetSceneCovariance(bounds.scene_covariance, pose, refinement);
  refinement.axis_bound95 = bounds.scene_axes;
  return end.matches >= kMinMatches;
}

// Refine, also giving the sectors' covariance at the end where it got there.
Refinement RefineScenes(const std::vector<ScenePair>& scenes, const Eigen::Matrix4f& start, SurfaceKind kind,
                        Matrix6d& sectors)
{
  sectors.setZero();
  Refinement refinement = Unrefined(scenes, start);
  std::vector<ParentSurfaces> surfaces = SurfacesOf(scenes, kind);
  Pose6 pose = NearestPose(start);
  bool settled = false;
  for (const double reach : kStageReach)
  {
    settled = false;
    // Near the end, points trade their nearest parent point back and forth and
    // the steps with them: a step back halves the share of the step taken, so
    // that the stage settles between the two instead of swinging for ever; a
    // step on the same way wins it back, so that a slow drift is followed.
    double share = 1.0;
    Vector6d previous = Vector6d::Zero();
    std::vector<Pose6> recent;
    for (int iteration = 0; iteration < kStageIterationCap && !settled; ++iteration)
    {
      const Linearisation at = Linearise(scenes, surfaces, pose, reach, false);
      if (at.matches < kMinMatches)
        return refinement;
      Vector6d step = StepOf(at);
      const double agreement =
          Scaling().cwiseInverse().cwiseProduct(step).dot(Scaling().cwiseInverse().cwiseProduct(previous));
      share = agreement < 0.0 ? 0.5 * share : std::min(1.0, 1.5 * share);
      previous = step;
      step *= share;
      Apply(step, pose);
      ++refinement.iterations;
      recent.push_back(pose);
      if (static_cast<int>(recent.size()) > kSwingSteps)
        recent.erase(recent.begin());
      settled = (step.tail<3>().norm() < kSettledM && step.head<3>().norm() < kSettledRad) || OnlySwings(recent);
    }
  }
  const bool end_matched = MeasureEnd(scenes, surfaces, pose, refinement, std::nullopt, &sectors);
  refinement.converged = settled && end_matched;
  return refinement;
}
}  // namespace

Refinement Refine(const std::vector<ScenePair>& scenes, const Eigen::Matrix4f& start, SurfaceKind kind)
{
  Matrix6d sectors;
  return RefineScenes(scenes, start, kind, sectors);
}

// The stretches of the view that err together are those of the sensor whose
// points the answer's registration placed: the reversed one's, carried over.
Refinement RefineReversed(const std::vector<ScenePair>& reversed_scenes, const std::vector<ScenePair>& scenes,
                          const Eigen::Matrix4f& start, SurfaceKind kind)
{
  Matrix6d reversed_sectors;
  const Refinement reversed = RefineScenes(reversed_scenes, Eigen::Matrix4f(start.inverse()), kind, reversed_sectors);
  Refinement refinement = Unrefined(scenes, start);
  refinement.iterations = reversed.iterations;
  std::vector<ParentSurfaces> surfaces = SurfacesOf(scenes, kind);
  const Eigen::Matrix4f end = reversed.converged ? Eigen::Matrix4f(reversed.T_parent_child.inverse()) : start;
  std::optional<Matrix6d> answer_sectors;
  if (reversed.converged)
    answer_sectors = CovarianceOfInverse(reversed_sectors, NearestPose(reversed.T_parent_child));
  const bool end_matched = MeasureEnd(scenes, surfaces, NearestPose(end), refinement, answer_sectors);
  refinement.converged = reversed.converged && end_matched;
  // What pins the answer is the surfaces of the registration that gave it, as
  // with the two sensors named the other way round.
  if (reversed.converged)
    SetSceneCovariance(CovarianceOfInverse(reversed.scene_covariance, NearestPose(reversed.T_parent_child)),
                       NearestPose(end), refinement);
  return refinement;
}

Refinement RefinePair(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, const Eigen::Matrix4f& start,
                      double voxel_size, SurfaceKind kind)
{
  return RefineScenePairs({parent}, {child}, start, voxel_size, kind);
}

Refinement RefineScenePairs(const std::vector<Cloud::ConstPtr>& parents, const std::vector<Cloud::ConstPtr>& children,
                            const Eigen::Matrix4f& start, double voxel_size, SurfaceKind kind)
{
  SceneKeeper scenes;
  for (std::size_t i = 0; i < parents.size(); ++i)
    scenes.Consider(*parents[i], *children[i]);
  if (!ChildSamplesMore(parents.front(), children.front(), voxel_size))
    return Refine(scenes.scenes(), start, kind);
  SceneKeeper reversed;
  for (std::size_t i = 0; i < parents.size(); ++i)
    reversed.Consider(*children[i], *parents[i]);
  return RefineReversed(reversed.scenes(), scenes.scenes(), start, kind);
}

Refinement WithCovariance(Refinement refinement, const Eigen::Matrix4f& at,
                          const Eigen::Matrix<double, 6, 6>& covariance,
                          const Eigen::Matrix<double, 6, 6>& scene_covariance)
{
  const Pose6 pose = NearestPose(at);
  refinement.covariance = covariance;
  refinement.bound95 = BoundsOfCovariance(covariance, pose, kNormal95).pose;
  SetSceneCovariance(scene_covariance, pose, refinement);
  return refinement;
}

Refinement Refine(const Cloud& parent, const Cloud& child, const Eigen::Matrix4f& start)
{
  SceneKeeper keeper;
  keeper.Consider(parent, child);
  return Refine(keeper.scenes(), start);
}

std::vector<int> UnpinnedAxes(const Refinement& refinement)
{
  std::vector<int> axes;
  for (int axis = 0; axis < 6; ++axis)
    if (!refinement.pinned(axis))
      axes.push_back(axis);
  return axes;
}

void AddRefinementToVerdict(const Refinement& refinement, Verdict& verdict)
{
  if (UnpinnedAxes(refinement).empty())
    return;
  if (verdict.pass)
    verdict.reasons_if_pinned.swap(verdict.reasons);
  verdict.pass = false;
  verdict.reasons.push_back(DescribeUnpinned(refinement));
  AppendAdvice(UnpinnedAdvice(), verdict);
}
}  // namespace ostrel
