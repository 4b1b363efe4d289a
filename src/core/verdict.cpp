/*
 * Measures how well a child cloud, moved by a candidate transform, fits its parent, and judges
 * whether to accept the result. An AlignmentScorer indexes the parent once, as NDT cells and as a
 * nearest-point tree, and scores the parent against itself as a yardstick. Measure prepares a
 * child and passes it to MeasurePrepared, which fills an AlignmentEvidence. Credibility reduces
 * that evidence to one number for ranking, while JudgeAlignment combines it with the pair's facts
 * into a pass or a list of reasons.
 */
#include "ostrel/core/verdict.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <pcl/filters/voxel_grid_covariance.h>
#include <pcl/kdtree/kdtree_flann.h>

#include "ostrel/core/estimate_quality.h"

namespace ostrel
{
namespace
{
// PCL's NDT share of points taken as outliers; its score constants follow from it.
constexpr double kNdtOutlierRatio = 0.55;
// A cell is a plane when its flattest spread is this small beside the next.
constexpr double kPlanarCellRatio = 0.1;

// The bars a right calibration clears; see the calibration notes in JudgeAlignment.
constexpr double kMinLikelihoodRatio = 0.5;
constexpr double kMinInlierShare = 0.3;
// Compared with the mean information per inlier: if 1 inlier in 100 lies on a wall facing x and
// the rest on the floor, sliding along x gets about 0.01.
constexpr double kMinConstraint = 0.01;

struct NdtConstants
{
  double d1;
  double d2;
};

// d1 comes out negative and d2 positive. For a 1 m cell c1 is 4.5 and c2 0.55, which gives d1 of
// about -2.22 and d2 of about 0.43.
NdtConstants NdtConstantsFor(double resolution)
{
  const double c1 = 10.0 * (1.0 - kNdtOutlierRatio);
  const double c2 = kNdtOutlierRatio / std::pow(resolution, 3);
  const double d3 = -std::log(c2);
  const double d1 = -std::log(c1 + c2) - d3;
  const double d2 = -2.0 * std::log((-std::log(c1 * std::exp(-0.5) + c2) - d3) / d1);
  return {d1, d2};
}

// Takes points at a fractional stride, so the picks span the whole cloud and repeat from run to
// run. 10 points cut to 4 give a stride of 2.5 and indices 0, 2, 5 and 7. A max_points of zero or
// less means no limit.
Cloud::Ptr EvenlySpread(const Cloud& cloud, int max_points)
{
  Cloud::Ptr spread(new Cloud);
  if (max_points <= 0 || static_cast<int>(cloud.size()) <= max_points)
  {
    *spread = cloud;
    return spread;
  }
  spread->reserve(max_points);
  const double stride = static_cast<double>(cloud.size()) / max_points;
  for (int i = 0; i < max_points; ++i)
    spread->push_back(cloud[static_cast<std::size_t>(i * stride)]);
  return spread;
}

Cloud::Ptr FinitePoints(const Cloud& cloud)
{
  Cloud::Ptr finite(new Cloud);
  finite->reserve(cloud.size());
  for (const Point& point : cloud)
    if (std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z))
      finite->push_back(point);
  return finite;
}

// Takes its own copy because nth_element reorders it. An even count gives the upper of the two
// middle values: 1, 2, 3, 4 gives 3.
double Median(std::vector<double> values)
{
  if (values.empty())
    return 0.0;
  const auto middle = values.begin() + values.size() / 2;
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

std::string Figure(const char* format, double value)
{
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}
}  // namespace

struct AlignmentScorer::Structures
{
  pcl::VoxelGridCovariance<Point> cells;
  pcl::KdTreeFLANN<Point> tree;
  NdtConstants ndt{0.0, 0.0};
  double parent_likelihood = 0.0;
};

AlignmentSettings SettingsFor(const Config& config)
{
  // Fields not set here, such as inlier_distance and max_points, keep the defaults of
  // AlignmentSettings.
  AlignmentSettings settings;
  settings.voxel_size = config.voxel_size;
  settings.ndt_resolution = config.ndt_resolution;
  settings.max_sensor_distance = config.max_sensor_distance;
  return settings;
}

std::string AxisName(int axis)
{
  static const char* const kNames[] = {"along x", "along y", "along z", "about x", "about y", "about z"};
  return axis >= 0 && axis < 6 ? kNames[axis] : "";
}

AlignmentScorer::AlignmentScorer(const Cloud::ConstPtr& parent, const AlignmentSettings& settings)
  : settings_(settings), structures_(new Structures)
{
  const Cloud::Ptr finite = FinitePoints(*parent);
  const float cell = static_cast<float>(settings.ndt_resolution);
  structures_->cells.setLeafSize(cell, cell, cell);
  structures_->cells.setInputCloud(finite);
  // The true argument also builds the search tree over the cells, which radiusSearch in
  // MeasurePrepared needs.
  structures_->cells.filter(true);
  structures_->tree.setInputCloud(finite);
  structures_->ndt = NdtConstantsFor(settings.ndt_resolution);
  // This must come last, since it measures with the cells, tree and constants set above.
  // parent_likelihood is still 0 during the call, so only ndt_likelihood is taken from the
  // evidence.
  structures_->parent_likelihood =
      MeasurePrepared(*Prepare(*finite), Eigen::Matrix4f::Identity()).ndt_likelihood;
}

AlignmentScorer::~AlignmentScorer() = default;

// Drops non-finite points, thins by voxel, then caps the count. The parent's own score goes
// through the same steps, which keeps the two likelihoods comparable.
Cloud::Ptr AlignmentScorer::Prepare(const Cloud& child) const
{
  const Cloud::Ptr finite = FinitePoints(child);
  if (settings_.voxel_size <= 0.0 || finite->empty())
    return EvenlySpread(*finite, settings_.max_points);
  Cloud thinned;
  DownsampleCloud(finite, thinned, settings_.voxel_size);
  return EvenlySpread(thinned, settings_.max_points);
}

AlignmentEvidence AlignmentScorer::Measure(const Cloud& child, const Eigen::Matrix4f& T_parent_child) const
{
  return MeasurePrepared(*Prepare(child), T_parent_child);
}

AlignmentEvidence AlignmentScorer::MeasurePrepared(const Cloud& prepared_child,
                                                   const Eigen::Matrix4f& T_parent_child) const
{
  AlignmentEvidence evidence;
  const Eigen::Vector3d sensor = T_parent_child.block<3, 1>(0, 3).cast<double>();
  evidence.sensor_distance = sensor.norm();
  evidence.parent_ndt_likelihood = structures_->parent_likelihood;
  // With nothing to compare, only the sensor distance and the parent's likelihood are filled in;
  // the other fields keep their defaults.
  if (prepared_child.empty() || structures_->tree.getInputCloud()->empty())
    return evidence;

  const Eigen::Matrix3f rotation = T_parent_child.block<3, 3>(0, 0);
  const Eigen::Vector3f translation = T_parent_child.block<3, 1>(0, 3);
  const double inlier_squared = settings_.inlier_distance * settings_.inlier_distance;
  const NdtConstants& ndt = structures_->ndt;

  std::vector<double> distances;
  distances.reserve(prepared_child.size());
  std::vector<int> nearest(1);
  std::vector<float> nearest_squared(1);
  std::vector<pcl::VoxelGridCovariance<Point>::LeafConstPtr> cells;
  std::vector<float> cell_distances;
  double score = 0.0;
  double inlier_squared_sum = 0.0;
  int inliers = 0;
  Eigen::Matrix<double, 6, 6> information = Eigen::Matrix<double, 6, 6>::Zero();
  double range_squared_sum = 0.0;

  for (const Point& child_point : prepared_child)
  {
    Point moved = child_point;
    moved.getVector3fMap() = rotation * child_point.getVector3fMap() + translation;
    const Eigen::Vector3d q = moved.getVector3fMap().cast<double>();

    double best_response = 0.0;
    const pcl::VoxelGridCovariance<Point>::Leaf* surface = nullptr;
    structures_->cells.radiusSearch(moved, settings_.ndt_resolution, cells, cell_distances);
    for (const auto* cell : cells)
    {
      const Eigen::Vector3d offset = q - cell->getMean();
      // 1 at the cell's mean, falling with the Mahalanobis distance: with d2 at 0.43, a point 2
      // deviations off gives about 0.42.
      const double response = std::exp(-ndt.d2 * offset.dot(cell->getInverseCov() * offset) / 2.0);
      // d1 is negative, so a better fit raises the score. Each cell in reach adds to it, while
      // only the best-responding one serves as the point's surface below.
      score += -ndt.d1 * response;
      if (response > best_response)
      {
        best_response = response;
        surface = cell;
      }
    }

    if (structures_->tree.nearestKSearch(moved, 1, nearest, nearest_squared) < 1)
      continue;
    distances.push_back(std::sqrt(nearest_squared[0]));
    // Points beyond the inlier distance still count in the score and the median distance, but add
    // nothing to the inlier figures or the constraint.
    if (nearest_squared[0] > inlier_squared)
      continue;
    ++inliers;
    inlier_squared_sum += nearest_squared[0];
    if (surface == nullptr)
      continue;
    const Eigen::Vector3d& spreads = surface->getEvals();
    // The eigenvalues are variances in ascending order, so a ratio of 0.1 means a thickness of
    // about a third of the next deviation. Other cells have no dependable normal.
    if (spreads(0) > kPlanarCellRatio * spreads(1))
      continue;
    const Eigen::Vector3d normal = surface->getEvecs().col(0);
    const Eigen::Vector3d arm = q - sensor;
    Eigen::Matrix<double, 6, 1> row;
    // How the distance to the plane changes with a shift along x, y, z and a turn about them at
    // the sensor, the order AxisName uses. A floor point with normal (0, 0, 1) and arm (2, 0, -1)
    // gives (0, 0, 1, 0, -2, 0): it holds z and the turn about y, but not x, y or yaw. The
    // normal's sign cancels in the product.
    row << normal, arm.cross(normal);
    information += row * row.transpose();
    range_squared_sum += arm.squaredNorm();
  }

  const double measured = static_cast<double>(prepared_child.size());
  evidence.child_points = static_cast<int>(prepared_child.size());
  evidence.ndt_likelihood = score / measured;
  // Relative to the parent's own fit, so one bar serves different scenes: 1.2 against 2.0 gives
  // 0.6.
  evidence.likelihood_ratio =
      evidence.parent_ndt_likelihood > 0.0 ? evidence.ndt_likelihood / evidence.parent_ndt_likelihood : 0.0;
  evidence.inlier_share = inliers / measured;
  evidence.inlier_rms = inliers > 0 ? std::sqrt(inlier_squared_sum / inliers) : 0.0;
  evidence.median_distance = Median(distances);
  if (inliers == 0 || range_squared_sum <= 0.0)
    return evidence;

  // Rotations in units of the points' rms range, so that all six axes compare.
  const double range = std::sqrt(range_squared_sum / inliers);
  Eigen::Matrix<double, 6, 6> scale = Eigen::Matrix<double, 6, 6>::Identity();
  scale.bottomRightCorner<3, 3>() /= range;
  // Averaging over the inliers keeps the constraint from growing with the point count; inliers
  // without a planar cell pull it down.
  information = scale * information * scale / inliers;
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> solver(information);
  // Eigenvalues come in ascending order, so the first is the weakest direction. Rounding can push
  // a zero one slightly negative, hence the clamp.
  evidence.weakest_constraint = std::max(0.0, solver.eigenvalues()(0));
  solver.eigenvectors().col(0).cwiseAbs().maxCoeff(&evidence.weakest_axis);
  // The small diagonal term keeps the matrix invertible when a direction is wholly free. The
  // inverse's diagonal then tells how firmly an axis is held while the other five may move too.
  const Eigen::Matrix<double, 6, 6> covariance =
      (information + 1e-12 * Eigen::Matrix<double, 6, 6>::Identity()).inverse();
  for (int axis = 0; axis < 6; ++axis)
    evidence.axis_constraint[axis] = 1.0 / covariance(axis, axis);
  return evidence;
}

// The worse of two margins, each 1 at its bar: a ratio of 0.6 and a share of 0.24 give min(1.2,
// 0.8) = 0.8. The constraint is not part of it, so 1 or more can still fail JudgeAlignment.
double Credibility(const AlignmentEvidence& evidence, const AlignmentSettings& settings)
{
  if (evidence.child_points == 0 || evidence.sensor_distance > settings.max_sensor_distance)
    return 0.0;
  return std::min(evidence.likelihood_ratio / kMinLikelihoodRatio, evidence.inlier_share / kMinInlierShare);
}

PairFacts FactsOf(const Cloud& parent, const Cloud& child)
{
  PairFacts facts;
  facts.same_frame = !parent.header.frame_id.empty() && parent.header.frame_id == child.header.frame_id;
  // Equal sizes must be established before memcmp, which reads parent.size() points from both.
  // Headers are not compared, so the same points under another frame name still match.
  facts.same_cloud = &parent == &child ||
                     (parent.size() == child.size() &&
                      std::memcmp(parent.points.data(), child.points.data(), parent.size() * sizeof(Point)) == 0);
  return facts;
}

// Runs through the whole list of checks without stopping at the first failure, so the reasons name
// everything that failed. A value exactly on its bar passes.
Verdict JudgeAlignment(const AlignmentEvidence& evidence, const AlignmentSettings& settings,
                       const PairFacts& facts)
{
  Verdict verdict;
  verdict.evidence = evidence;
  std::vector<std::string>& failures = verdict.reasons;
  if (facts.same_frame)
    failures.push_back("both clouds are in the same frame: a sensor was paired with itself");
  if (facts.same_cloud)
    failures.push_back("both clouds hold the very same points: one sensor feeds both inputs");
  if (facts.spread_too_wide)
    failures.push_back("the averaged estimates disagree by more than " + Figure("%.0f", kTrustedTranslationCm) +
                       " cm or " + Figure("%.1f", kTrustedRotationDeg) + " deg: registration had not settled");
  if (evidence.sensor_distance > settings.max_sensor_distance)
    failures.push_back("the result puts the sensors " + Figure("%.2f", evidence.sensor_distance) +
                       " m apart, beyond the plausible " + Figure("%.2f", settings.max_sensor_distance) + " m");
  if (evidence.likelihood_ratio < kMinLikelihoodRatio)
    failures.push_back("the child's points fit the parent's surfaces poorly (NDT likelihood " +
                       Figure("%.2f", evidence.ndt_likelihood) + ", " +
                       Figure("%.0f", 100.0 * evidence.likelihood_ratio) + " % of the parent's own)");
  if (evidence.inlier_share < kMinInlierShare)
    failures.push_back("only " + Figure("%.0f", 100.0 * evidence.inlier_share) + " % of the child's points lie within " +
                       Figure("%.2f", settings.inlier_distance) + " m of a parent point");
  if (evidence.weakest_constraint < kMinConstraint)
    failures.push_back("the common scene leaves the child free to slide " + AxisName(evidence.weakest_axis));
  // Must be read before the summary below is added, because failures is the same list as
  // verdict.reasons.
  verdict.pass = failures.empty();
  if (verdict.pass)
  {
    verdict.reasons.push_back(Figure("%.0f", 100.0 * evidence.inlier_share) +
                              " % of the child's points lie on the parent's surfaces, NDT likelihood " +
                              Figure("%.2f", evidence.ndt_likelihood) + " (" +
                              Figure("%.0f", 100.0 * evidence.likelihood_ratio) + " % of the parent's own)");
    return verdict;
  }
  // Pairing a sensor with itself takes precedence: no initial guess or resolution would help
  // there.
  verdict.advice = facts.same_frame || facts.same_cloud
                       ? "check that the parent and child inputs are two different sensors"
                       : "give a closer initial guess, or a larger ndt_resolution; calibrate where both sensors "
                         "see walls in several directions and the ground";
  return verdict;
}
}  // namespace ostrel
