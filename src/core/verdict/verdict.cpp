#include "ostrel/core/verdict/verdict.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include <pcl/filters/voxel_grid_covariance.h>

#include "ostrel/core/bounds.h"
#include "ostrel/core/quiet_pcl.h"
#include "ostrel/core/registration/centroid_cubes.h"
#include "ostrel/core/registration/nearest_points.h"
#include "ostrel/core/registration/worker_pool.h"
#include "ostrel/core/verdict/describe_verdict.h"

#include "ostrel/core/estimate_quality.h"
#include "ostrel/core/registration/ndt_score.h"

namespace ostrel
{
namespace
{
// The parent's own score is taken within this many voxels of its origin, a
// reach the child overlaps and that voxel indices do not overflow.
constexpr double kSelfScoreReachVoxels = 500.0;
constexpr double kSelfScoreReach = 50.0;

// Ranking: each 4 % of the points seen through cost a factor e, so that a fit
// that spreads the child over more of the parent's scene by sliding its walls
// into open space ranks below the truth.
constexpr double kSeeThroughDecay = 0.04;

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

Cloud::Ptr Near(const Cloud& cloud, double reach)
{
  Cloud::Ptr near(new Cloud);
  for (const Point& point : cloud)
    if (point.getVector3fMap().cwiseAbs().maxCoeff() <= reach)
      near->push_back(point);
  return near;
}

double Median(std::vector<double> values)
{
  if (values.empty())
    return 0.0;
  const auto middle = values.begin() + values.size() / 2;
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// A child point counts as seen through only this far short of the parent's
// nearest return, and as hidden only this far beyond its farthest: range
// noise of both sensors, mixed pixels at edges.
double SeeThroughMargin(double seen_range)
{
  return std::max(kSeeThroughMarginMetres, kSeeThroughMarginShare * seen_range);
}

// The parent as it saw the scene from its own origin: for each direction the
// nearest return, and for each degree or so the farthest. Bins of half a degree of azimuth and a quarter of elevation
// hold returns of a spinning LiDAR's rings and leave the gaps between them,
// its blind disc and what lies outside its field of view empty: unknown.
class RangeImage
{
public:
  void Build(const Cloud& cloud)
  {
    std::vector<float> nearest(kBins, kNothing);
    for (const Point& point : cloud)
    {
      const int bin = BinOf(point.getVector3fMap());
      if (bin >= 0)
        nearest[bin] = std::min(nearest[bin], point.getVector3fMap().norm());
    }
    seen_.assign(kBins, 0.0f);
    for (int elevation = 0; elevation < kElevationBins; ++elevation)
      for (int azimuth = 0; azimuth < kAzimuthBins; ++azimuth)
        if (nearest[Index(azimuth, elevation)] < kNothing)
          seen_[Index(azimuth, elevation)] = NearestAround(nearest, azimuth, elevation);
    BuildCoverage(cloud);
  }

  // Whether the parent could have seen `point` from its origin: it has
  // returns within a degree or so of its direction, and `point` does not lie
  // clearly behind the farthest of them, hidden by what the parent saw there.
  bool Observes(const Eigen::Vector3f& point) const
  {
    const int bin = BinOf(point);
    if (bin < 0 || farthest_around_.empty())
      return false;
    const float farthest = farthest_around_[CoverageCellOf(bin)];
    return farthest > 0.0f && point.norm() <= farthest + SeeThroughMargin(farthest);
  }

  // The range up to which the parent saw nothing in the direction of `point`
  // from its origin; 0 where it has no return there to tell.
  float SeenEmptyUpTo(const Eigen::Vector3f& point) const
  {
    const int bin = BinOf(point);
    return bin >= 0 && !seen_.empty() ? seen_[bin] : 0.0f;
  }

private:
  static constexpr int kAzimuthBins = 720;
  static constexpr int kElevationBins = 720;
  static constexpr int kBins = kAzimuthBins * kElevationBins;
  static constexpr float kNothing = std::numeric_limits<float>::infinity();

  static int Index(int azimuth, int elevation) { return elevation * kAzimuthBins + azimuth; }

  static int BinOf(const Eigen::Vector3f& point)
  {
    const float range = point.norm();
    if (!(range > 1e-3f))
      return -1;
    const double azimuth = std::atan2(point.y(), point.x()) + M_PI;
    const double elevation = std::asin(std::clamp(point.z() / range, -1.0f, 1.0f)) + M_PI / 2.0;
    const int a = std::min(kAzimuthBins - 1, static_cast<int>(azimuth / (2.0 * M_PI) * kAzimuthBins));
    const int e = std::min(kElevationBins - 1, static_cast<int>(elevation / M_PI * kElevationBins));
    return Index(std::max(0, a), std::max(0, e));
  }

  // The nearest return of a bin and its eight neighbours: the ground at a
  // grazing angle, or an edge, nears quickly across a bin, and a surface the
  // parent only just missed must not count as seen through.
  static float NearestAround(const std::vector<float>& nearest, int azimuth, int elevation)
  {
    float around = kNothing;
    for (int de = -1; de <= 1; ++de)
    {
      const int e = elevation + de;
      if (e < 0 || e >= kElevationBins)
        continue;
      for (int da = -1; da <= 1; ++da)
        around = std::min(around, nearest[Index((azimuth + da + kAzimuthBins) % kAzimuthBins, e)]);
    }
    return around;
  }

  // Cells of whole degrees: a sparse parent's rings and columns lie a degree
  // or two apart, and the directions between them are observed all the same.
  static constexpr int kCoverageBinsAzimuth = kAzimuthBins / 360;
  static constexpr int kCoverageBinsElevation = kElevationBins / 180;
  static constexpr int kCoverageAzimuthCells = 360;
  static constexpr int kCoverageElevationCells = 180;
  static constexpr int kCoverageReach = 1;  // neighbouring cells on each side

  static int CoverageCellOf(int bin)
  {
    const int azimuth = bin % kAzimuthBins / kCoverageBinsAzimuth;
    const int elevation = bin / kAzimuthBins / kCoverageBinsElevation;
    return elevation * kCoverageAzimuthCells + azimuth;
  }

  // Per cell the farthest return in it and its neighbours; 0 where none.
  void BuildCoverage(const Cloud& cloud)
  {
    std::vector<float> farthest(kCoverageAzimuthCells * kCoverageElevationCells, 0.0f);
    for (const Point& point : cloud)
    {
      const int bin = BinOf(point.getVector3fMap());
      if (bin >= 0)
        farthest[CoverageCellOf(bin)] = std::max(farthest[CoverageCellOf(bin)], point.getVector3fMap().norm());
    }
    farthest_around_.assign(farthest.size(), 0.0f);
    for (int elevation = 0; elevation < kCoverageElevationCells; ++elevation)
      for (int azimuth = 0; azimuth < kCoverageAzimuthCells; ++azimuth)
        for (int de = -kCoverageReach; de <= kCoverageReach; ++de)
          for (int da = -kCoverageReach; da <= kCoverageReach; ++da)
          {
            const int e = elevation + de;
            const int a = (azimuth + da + kCoverageAzimuthCells) % kCoverageAzimuthCells;
            float& around = farthest_around_[elevation * kCoverageAzimuthCells + azimuth];
            if (e >= 0 && e < kCoverageElevationCells)
              around = std::max(around, farthest[e * kCoverageAzimuthCells + a]);
          }
  }

  std::vector<float> seen_;
  std::vector<float> farthest_around_;
};

}  // namespace

struct AlignmentScorer::Structures
{
  pcl::VoxelGridCovariance<Point> cells;
  CentroidCubes cubes;  // the cells' centroids, for the cells near a point; empty where the grid's own search must do
  std::unique_ptr<NearestPoints> nearest;
  RangeImage range_image;
  NdtScoreConstants ndt{0.0, 0.0};
  double parent_likelihood = 0.0;
  bool has_cells = false;  // a parent too sparse for one cell has no grid to search
};

namespace
{
typedef std::vector<pcl::VoxelGridCovariance<Point>::LeafConstPtr> Cells;

// A measurement's working space for finding the cells near a point.
struct CellSearch
{
  Cells cells;
  std::vector<float> distances;
  std::vector<CentroidCubes::Candidate> candidates;
};

// The sum PCL's NDT forms for one point: every grid cell within one resolution.
double NdtScore(const AlignmentScorer::Structures& structures, double resolution, const Point& moved,
                CellSearch& search)
{
  if (!structures.has_cells)
    return 0.0;
  Cells& cells = search.cells;
  if (structures.cubes.empty())
    structures.cells.radiusSearch(moved, resolution, cells, search.distances);
  else
  {
    // The same cells in the same order as the grid's search: the same sum.
    structures.cubes.FindNear(moved, search.candidates);
    cells.clear();
    for (const CentroidCubes::Candidate& candidate : search.candidates)
      cells.push_back(candidate.centroid->leaf);
  }
  const Eigen::Vector3d q = moved.getVector3fMap().cast<double>();
  double score = 0.0;
  for (const auto* cell : cells)
  {
    const Eigen::Vector3d offset = q - cell->getMean();
    score += -structures.ndt.d1 * std::exp(-structures.ndt.d2 * offset.dot(cell->getInverseCov() * offset) / 2.0);
  }
  return score;
}

double SelfScoreReach(const AlignmentSettings& settings)
{
  return settings.voxel_size > 0.0 ? std::min(kSelfScoreReach, kSelfScoreReachVoxels * settings.voxel_size)
                                   : kSelfScoreReach;
}
}  // namespace

AlignmentSettings SettingsFor(const Config& config)
{
  AlignmentSettings settings;
  settings.voxel_size = config.voxel_size;
  settings.ndt_resolution = config.ndt_resolution;
  settings.max_sensor_distance = config.max_sensor_distance;
  settings.threads = config.ndt_threads;
  return settings;
}

AlignmentScorer::AlignmentScorer(const Cloud::ConstPtr& parent, const AlignmentSettings& settings)
  : settings_(settings), structures_(new Structures)
{
  // PCL's complaints about flat cells would come once a pair; the evidence says what matters.
  const QuietPcl quiet;
  bool cropped = false;
  const Cloud::Ptr finite = UsablePoints(*GridReady(parent, settings.ndt_resolution, Eigen::Vector3f::Zero(), cropped));
  const float cell = static_cast<float>(settings.ndt_resolution);
  structures_->cells.setLeafSize(cell, cell, cell);
  structures_->cells.setInputCloud(finite);
  structures_->cells.filter(true);
  structures_->has_cells = !structures_->cells.getCentroids()->empty();
  if (structures_->has_cells)
    structures_->cubes.Build(structures_->cells, settings.ndt_resolution);
  structures_->nearest.reset(new NearestPoints(*finite));
  structures_->range_image.Build(*finite);
  // The registration's own outlier ratio, so that a likelihood here is the one NDT maximised.
  structures_->ndt = NdtScoreConstantsFor(settings.ndt_resolution, DefaultNdtOutlierRatio());
  const Cloud::Ptr near_parent = Prepare(*Near(*finite, SelfScoreReach(settings)));
  structures_->parent_likelihood = MeasureFit(*near_parent, Eigen::Matrix4f::Identity()).ndt_likelihood;
}

AlignmentScorer::~AlignmentScorer() = default;

Cloud::Ptr AlignmentScorer::Prepare(const Cloud& child) const
{
  const Cloud::Ptr finite = UsablePoints(child);
  if (settings_.voxel_size <= 0.0 || finite->empty())
    return EvenlySpread(*finite, settings_.max_points);
  Cloud thinned;
  DownsampleCloud(finite, thinned, settings_.voxel_size);
  return EvenlySpread(thinned, settings_.max_points);
}

AlignmentEvidence AlignmentScorer::Measure(const Cloud& child, const Eigen::Matrix4f& T_parent_child,
                                           bool probe_axes) const
{
  return MeasurePrepared(*Prepare(child), T_parent_child, probe_axes);
}

AlignmentEvidence AlignmentScorer::MeasurePrepared(const Cloud& prepared_child, const Eigen::Matrix4f& T_parent_child,
                                                   bool probe_axes) const
{
  double score = 0.0;
  AlignmentEvidence evidence = MeasureFit(prepared_child, T_parent_child, &score);
  if (probe_axes && evidence.ndt_likelihood > 0.0)
    ProbeAxes(prepared_child, T_parent_child, score, evidence);
  return evidence;
}

AlignmentEvidence AlignmentScorer::MeasureFit(const Cloud& prepared_child, const Eigen::Matrix4f& T_parent_child,
                                              double* score_of_all) const
{
  AlignmentEvidence evidence;
  evidence.sensor_distance = T_parent_child.block<3, 1>(0, 3).cast<double>().norm();
  evidence.parent_ndt_likelihood = structures_->parent_likelihood;
  if (prepared_child.empty() || structures_->nearest->empty() || !IsUsableTransform(T_parent_child))
    return evidence;

  const Eigen::Matrix3f rotation = T_parent_child.block<3, 3>(0, 0);
  const Eigen::Vector3f translation = T_parent_child.block<3, 1>(0, 3);
  const double inlier_squared = settings_.inlier_distance * settings_.inlier_distance;
  std::vector<double> distances;
  distances.reserve(prepared_child.size());
  float nearest_squared = 0.0f;
  CellSearch cell_search;
  double observed_score = 0.0;
  double all_score = 0.0;
  double inlier_squared_sum = 0.0;
  int inliers = 0;
  int seen_through = 0;
  for (const Point& child_point : prepared_child)
  {
    Point moved = child_point;
    moved.getVector3fMap() = rotation * child_point.getVector3fMap() + translation;
    const double seen_empty_up_to = structures_->range_image.SeenEmptyUpTo(moved.getVector3fMap());
    if (seen_empty_up_to > 0.0)
    {
      ++evidence.seen_points;
      seen_through += moved.getVector3fMap().norm() < seen_empty_up_to - SeeThroughMargin(seen_empty_up_to) ? 1 : 0;
    }
    const double score = NdtScore(*structures_, settings_.ndt_resolution, moved, cell_search);
    all_score += score;
    // Where the parent has no returns, or behind what it saw, it tells nothing about the fit.
    if (!structures_->range_image.Observes(moved.getVector3fMap()))
      continue;
    ++evidence.observed_points;
    observed_score += score;
    if (!structures_->nearest->NearestSquaredDistance(moved, nearest_squared))
      continue;
    distances.push_back(std::sqrt(nearest_squared));
    if (nearest_squared > inlier_squared)
      continue;
    ++inliers;
    inlier_squared_sum += nearest_squared;
  }

  evidence.child_points = static_cast<int>(prepared_child.size());
  evidence.observed_share = static_cast<double>(evidence.observed_points) / evidence.child_points;
  const double observed = std::max(1, evidence.observed_points);
  evidence.ndt_likelihood = observed_score / observed;
  evidence.likelihood_ratio =
      evidence.parent_ndt_likelihood > 0.0 ? evidence.ndt_likelihood / evidence.parent_ndt_likelihood : 0.0;
  evidence.inlier_share = inliers / observed;
  evidence.inlier_rms = inliers > 0 ? std::sqrt(inlier_squared_sum / inliers) : 0.0;
  evidence.median_distance = Median(distances);
  evidence.see_through_share =
      evidence.seen_points > 0 ? static_cast<double>(seen_through) / evidence.seen_points : 0.0;
  if (score_of_all != nullptr)
    *score_of_all = all_score;
  return evidence;
}

void AlignmentScorer::ProbeAxes(const Cloud& prepared_child, const Eigen::Matrix4f& T_parent_child, double base_score,
                                AlignmentEvidence& evidence) const
{
  const Eigen::Vector3f sensor = T_parent_child.block<3, 1>(0, 3);
  // Each probe is a measurement of its own: they run side by side.
  const float signs[2] = {-1.0f, 1.0f};
  std::array<double, 12> kept{};
  WorkerPool(settings_.threads).ForEachItem(12, [&](int item, int) {
    const int axis = item / 2;
    const float sign = signs[item % 2];
    Eigen::Matrix4f probe = T_parent_child;
    if (axis < 3)
      probe(axis, 3) += sign * static_cast<float>(settings_.inlier_distance);
    else
      probe.block<3, 3>(0, 0) =
          Eigen::AngleAxisf(sign * kProbeTurn, Eigen::Vector3f::Unit(axis - 3)).toRotationMatrix() *
          T_parent_child.block<3, 3>(0, 0);
    probe.block<3, 1>(0, 3) = axis < 3 ? probe.block<3, 1>(0, 3) : sensor;
    double probe_score = 0.0;
    MeasureFit(prepared_child, probe, &probe_score);
    kept[item] = probe_score / base_score;
  });
  for (int axis = 0; axis < 6; ++axis)
    evidence.axis_sharpness[axis] = std::max(0.0, 1.0 - std::max({0.0, kept[2 * axis], kept[2 * axis + 1]}));
  evidence.probed = true;
  evidence.weakest_axis =
      static_cast<int>(std::min_element(evidence.axis_sharpness.begin(), evidence.axis_sharpness.end()) -
                       evidence.axis_sharpness.begin());
}

const AlignmentScorer& KeptScorer::For(const Cloud::ConstPtr& parent, const AlignmentSettings& settings)
{
  const auto same_settings = [](const AlignmentSettings& a, const AlignmentSettings& b) {
    return a.voxel_size == b.voxel_size && a.ndt_resolution == b.ndt_resolution &&
           a.inlier_distance == b.inlier_distance && a.max_sensor_distance == b.max_sensor_distance &&
           a.max_points == b.max_points && a.threads == b.threads;
  };
  if (!scorer_ || !same_settings(scorer_->settings(), settings) ||
      !(parent_ == parent || SamePoints(*parent_, *parent)))
  {
    scorer_.reset(new AlignmentScorer(parent, settings));
    parent_ = parent;
  }
  return *scorer_;
}

double Credibility(const AlignmentEvidence& evidence, const AlignmentSettings& settings)
{
  if (evidence.child_points == 0 || evidence.sensor_distance > settings.max_sensor_distance)
    return 0.0;
  double fit = std::min(evidence.likelihood_ratio / kMinLikelihoodRatio, evidence.inlier_share / kMinInlierShare) *
               std::exp(-evidence.see_through_share / kSeeThroughDecay);
  // Below the observed share a verdict needs, the fit figures rest on too few
  // points to trust; above it, a child that shares more of its view with the
  // parent is no better placed for it.
  if (evidence.observed_share < kMinObservedShare)
    fit = std::min(fit, evidence.observed_share / kMinObservedShare);
  return evidence.probed ? std::min(fit, evidence.axis_sharpness[evidence.weakest_axis] / kMinSharpness) : fit;
}

PairFacts FactsOf(const Cloud& parent, const Cloud& child)
{
  PairFacts facts;
  facts.same_frame = !parent.header.frame_id.empty() && parent.header.frame_id == child.header.frame_id;
  facts.same_cloud = SamePoints(parent, child);
  return facts;
}

namespace
{
// Nothing unless the rig moved enough, uncompensated, to shift the clouds of a
// pair by more than a trusted result may be off.
MotionFindings JudgeMotion(const MotionSummary& motion)
{
  MotionFindings findings;
  if (!IsMoving(motion))
    return findings;
  const MotionShift shift = ShiftBetweenClouds(motion);
  findings.translation_cm = 100.0 * shift.translation;
  findings.rotation_deg = shift.rotation * 180.0 / M_PI;
  findings.moved_too_far = findings.translation_cm > kTrustedTranslationCm;
  findings.turned_too_far = findings.rotation_deg > kTrustedRotationDeg;
  return findings;
}

// The speed at which this recording's stamp offset and sweeps, as far as
// they were left uncompensated, shift the clouds by the trusted bar.
double SpeedTolerated(const MotionSummary& motion)
{
  MotionSummary at_one_metre = motion;
  at_one_metre.speed = 1.0;
  return kTrustedTranslationCm / 100.0 / ShiftBetweenClouds(at_one_metre).translation;
}

std::optional<FailedBar> BelowBar(double value, double bar)
{
  return value < bar ? std::optional<FailedBar>(FailedBar{value, bar}) : std::nullopt;
}

std::optional<FailedBar> AboveBar(double value, double bar)
{
  return value > bar ? std::optional<FailedBar>(FailedBar{value, bar}) : std::nullopt;
}

void JudgeFacts(const PairFacts& facts, VerdictFindings& findings)
{
  findings.same_frame = facts.same_frame;
  findings.same_cloud = facts.same_cloud;
  findings.motion = JudgeMotion(facts.motion);
  if (findings.motion.fails())
    findings.speed_tolerated = SpeedTolerated(facts.motion);
  findings.spread_too_wide = facts.spread_too_wide;
}

void JudgeEvidence(const AlignmentEvidence& evidence, const AlignmentSettings& settings, VerdictFindings& findings)
{
  findings.sensor_distance = AboveBar(evidence.sensor_distance, settings.max_sensor_distance);
  findings.observed_share = BelowBar(evidence.observed_share, kMinObservedShare);
  // Too little observed says all there is about the fit figures.
  if (!findings.observed_share)
  {
    findings.inlier_share = BelowBar(evidence.inlier_share, kMinInlierShare);
    findings.likelihood_ratio = BelowBar(evidence.likelihood_ratio, kMinLikelihoodRatio);
  }
  findings.see_through_share = AboveBar(evidence.see_through_share, kMaxSeeThroughShare);
  findings.not_probed = !evidence.probed;
  findings.axis_free = evidence.probed && evidence.axis_sharpness[evidence.weakest_axis] < kMinSharpness;
}
}  // namespace

bool MotionFindings::fails() const
{
  return moved_too_far || turned_too_far;
}

bool VerdictFindings::fails() const
{
  return same_frame || same_cloud || motion.fails() || spread_too_wide || sensor_distance || observed_share ||
         inlier_share || likelihood_ratio || see_through_share || not_probed || axis_free;
}

bool MotionFails(const MotionSummary& motion)
{
  return JudgeMotion(motion).fails();
}

Verdict JudgeAlignment(const AlignmentEvidence& evidence, const AlignmentSettings& settings, const PairFacts& facts)
{
  VerdictFindings findings;
  JudgeFacts(facts, findings);
  JudgeEvidence(evidence, settings, findings);
  Verdict verdict;
  verdict.evidence = evidence;
  verdict.pass = !findings.fails();
  DescribeVerdict(findings, evidence, settings, facts.motion, verdict);
  return verdict;
}

void PinByScenes(const std::vector<AlignmentEvidence>& scenes, const AlignmentSettings& settings, Verdict& verdict)
{
  if (verdict.pass || verdict.reasons_if_pinned.empty() || scenes.empty())
    return;
  std::array<double, 6> sharpest = verdict.evidence.axis_sharpness;
  for (const AlignmentEvidence& scene : scenes)
  {
    // A scene the answer does not fit pins nothing of it.
    const Verdict alone = JudgeAlignment(scene, settings, PairFacts());
    if (!alone.pass && alone.reasons_if_pinned.empty())
      continue;
    for (int axis = 0; axis < 6; ++axis)
      sharpest[axis] = std::max(sharpest[axis], scene.axis_sharpness[axis]);
  }
  const int loosest = static_cast<int>(std::min_element(sharpest.begin(), sharpest.end()) - sharpest.begin());
  if (sharpest[loosest] < kMinSharpness)
    return;
  verdict.pass = true;
  verdict.reasons = {
      DescribePinnedByScenes(static_cast<int>(scenes.size()), verdict.reasons.back(), loosest, sharpest[loosest])};
  verdict.reasons.insert(verdict.reasons.end(), verdict.reasons_if_pinned.begin(), verdict.reasons_if_pinned.end());
  verdict.reasons_if_pinned.clear();
  verdict.advice.clear();
}

void AdviseSearch(const PairFacts& facts, const Config& config, Verdict& verdict)
{
  // Two inputs of one sensor and a moving rig are not helped by any start; a search that ran already was not enough.
  if (verdict.pass || facts.same_frame || facts.same_cloud || MotionFails(facts.motion) || config.auto_guess)
    return;
  const Pose& guess = config.initial_guess;
  const bool no_guess =
      guess.x == 0.0 && guess.y == 0.0 && guess.z == 0.0 && guess.roll == 0.0 && guess.pitch == 0.0 && guess.yaw == 0.0;
  verdict.advice = SearchAdvice(no_guess) + verdict.advice;
}
}  // namespace ostrel
