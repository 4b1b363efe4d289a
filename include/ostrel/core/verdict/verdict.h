#ifndef OSTREL_CORE_VERDICT_VERDICT_H
#define OSTREL_CORE_VERDICT_VERDICT_H

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ostrel/core/config.h"
#include "ostrel/core/motion/ego_motion.h"
#include "ostrel/core/registration/registration.h"

namespace ostrel
{
// How a transform is measured against the parent's scene.
struct AlignmentSettings
{
  double voxel_size = 0.1;           // the child is thinned to this before it is measured (0: as it is)
  double ndt_resolution = 1.0;       // cell side (m) of the parent's NDT grid, as the registration's
  double inlier_distance = 0.2;      // a child point this close to a parent point lands on the scene (m)
  double max_sensor_distance = 5.0;  // farthest the child may plausibly sit from the parent (m)
  // Measure at most this many child points (and as many of the parent's own),
  // evenly spread (0: all). On one core a measurement of 10 000 points takes
  // about 40 ms, of 2000 about 8 ms; probing the axes costs 13 times that.
  int max_points = 0;
  // Threads a measurement with probes runs its probes on (0: all cores); the evidence is the same on any number.
  int threads = 1;
};

// The bars a right calibration clears (docs/verdict.md quotes them, and the
// unit suite holds its figures to these), set between the figures of right and
// wrong ends on simulated and real pairs, each way round (child thinned to
// 0.1 m, 1 m grid), the fit taken on the observed points. Right ends: ratio
// >= 0.18, share >= 0.27, sharpness >= 0.06 with the sparse side LiDAR of the
// real pairs as the parent (>= 0.51, 0.62, 0.10 with the roof as the parent,
// >= 0.78, 0.83, 0.15 simulated). Wrong ends that land on no surface: ratio <=
// 0.09 and share <= 0.11 (another scene), ratio 0.075 (a 360 degree child
// slid along a narrow parent's view). Turned wrong ends reach 0.34 and 0.33 on
// the observed part, as high as right ends under a sparse parent: the parent
// sees through them (8 % and more), and a fit of the ground alone, or a
// corridor, leaves an axis below 0.01.
constexpr double kMinLikelihoodRatio = 0.13;
constexpr double kMinInlierShare = 0.20;
constexpr double kMinSharpness = 0.03;
// Right ends have 9 % of the child observed (a 360 degree child of a narrow
// parent) and more; below 5 % the fit figures rest on too few points.
constexpr double kMinObservedShare = 0.05;
// Right ends leave at most 2 % of the child's points where the parent saw
// through (0.3 % simulated; moving objects and the roof's cut-off near field on
// the real pairs); a child slid by metres along a flat yard leaves 2-9 %, and
// a turned one 30 % and more.
constexpr double kMaxSeeThroughShare = 0.025;
// A child point nearer than its parent's nearest return in its direction by
// at least this much (or this share of that range) is where the parent saw through.
constexpr double kSeeThroughMarginMetres = 0.3;
constexpr double kSeeThroughMarginShare = 0.10;
// The turn each rotation axis is probed with: at 6 m it moves a point by the default inlier distance.
constexpr double kProbeTurnDeg = 2.0;
constexpr float kProbeTurn = static_cast<float>(kProbeTurnDeg * M_PI / 180.0);

// The settings a calibration run with `config` is judged with.
AlignmentSettings SettingsFor(const Config& config);

// Order of the six axes in AlignmentEvidence::axis_sharpness.
enum Axis
{
  kAlongX,
  kAlongY,
  kAlongZ,
  kAboutX,
  kAboutY,
  kAboutZ
};

// True when the rig moved enough, uncompensated, for the verdict to fail the result on the motion alone.
bool MotionFails(const MotionSummary& motion);

// What a transform does to the two clouds. The fit figures are taken on the
// observed points: the measured child points in directions the parent observes
// (it has returns within a degree or two of them). The rest say nothing of
// the fit, and a child that sees much more than the parent has most of its
// points there even at the right pose.
struct AlignmentEvidence
{
  int child_points = 0;          // child points measured
  int observed_points = 0;       // of them, in directions the parent observes
  double observed_share = 0.0;   // observed_points / child_points
  double inlier_share = 0.0;     // share of the observed points within the inlier distance of a parent point
  double inlier_rms = 0.0;       // rms distance of those inliers to their parent point (m)
  double median_distance = 0.0;  // median distance of the observed points to their nearest parent point (m)
  // Mean NDT score per observed point on the parent's grid, the figure the
  // registration reports as its transformation likelihood.
  double ndt_likelihood = 0.0;
  // The parent's own points within 50 m, thinned alike, on the same grid: what
  // this scene gives at best. The ratio makes scenes of different density comparable.
  double parent_ndt_likelihood = 0.0;
  double likelihood_ratio = 0.0;
  // How sharply the fit falls off when the child is moved a little along or
  // about each axis (by the inlier distance, or 2 deg about the child's own
  // origin): the share of the NDT likelihood lost, the worse of the two
  // directions. Near 0: nothing in the common scene pins that axis (a corridor
  // along it, a flat yard for x, y and yaw). Left at 0 unless probed.
  std::array<double, 6> axis_sharpness{};
  bool probed = false;
  int weakest_axis = kAlongX;    // the axis of the smallest sharpness
  double sensor_distance = 0.0;  // distance between the two sensors the transform implies (m)
  // Of the measured points in directions the parent has returns for, the
  // share clearly nearer the parent than anything it saw there: the parent's
  // rays went through where the transform puts a surface. Near 0 at right
  // ends; a pose that slides or turns the child's walls into open space
  // raises it even where the fit figures stay high.
  double see_through_share = 0.0;
  int seen_points = 0;  // measured points in directions the parent has returns for
};

// Measures candidate transforms of child clouds against one parent cloud. The
// parent's grid and search tree are built once; Measure is const and may be
// called from several threads at once.
class AlignmentScorer
{
public:
  AlignmentScorer(const Cloud::ConstPtr& parent, const AlignmentSettings& settings);
  ~AlignmentScorer();
  AlignmentScorer(const AlignmentScorer&) = delete;
  AlignmentScorer& operator=(const AlignmentScorer&) = delete;

  // `child` as it comes from the sensor; it is thinned here when the settings
  // say so. With `probe_axes` each axis is probed too, which costs twelve more
  // measurements: a verdict needs it, ranking many candidates may skip it.
  AlignmentEvidence Measure(const Cloud& child, const Eigen::Matrix4f& T_parent_child, bool probe_axes = true) const;
  // The same for a child already prepared once, for measuring many candidates.
  AlignmentEvidence MeasurePrepared(const Cloud& prepared_child, const Eigen::Matrix4f& T_parent_child,
                                    bool probe_axes = true) const;
  // The child thinned and subsampled as Measure does it.
  Cloud::Ptr Prepare(const Cloud& child) const;

  const AlignmentSettings& settings() const { return settings_; }

  struct Structures;  // the parent's grid, tree and range image, built once

private:
  // The fit figures; `score_of_all` gets the NDT score summed over every
  // point, observed or not, which the probes compare.
  AlignmentEvidence MeasureFit(const Cloud& prepared_child, const Eigen::Matrix4f& T_parent_child,
                               double* score_of_all = nullptr) const;
  // Probes compare the score of every point, not the mean of the observed
  // ones: a probe moves some points into or out of the observed directions,
  // which is no change of the fit.
  void ProbeAxes(const Cloud& prepared_child, const Eigen::Matrix4f& T_parent_child, double base_score,
                 AlignmentEvidence& evidence) const;

  AlignmentSettings settings_;
  std::unique_ptr<Structures> structures_;
};

// A parent's scorer kept for the next measurement against the same points
// with the same settings: a calibration measures its parent in the search and
// again in its verdict, and building the scorer is most of a verdict's cost.
class KeptScorer
{
public:
  const AlignmentScorer& For(const Cloud::ConstPtr& parent, const AlignmentSettings& settings);

private:
  std::unique_ptr<AlignmentScorer> scorer_;
  Cloud::ConstPtr parent_;
};

// One number to rank candidates by, larger is better: how far the alignment
// figures clear the bars a right calibration clears (1: just clears them, with
// nothing where the parent sees through), discounted steeply for points where
// it does; 0 for a transform that puts the sensors implausibly far apart or
// aligns nothing, and below 1 for a child too little of which the parent
// observes. Unprobed evidence is ranked on its fit alone, where a fit of the
// ground alone can rank high: judge the best few with probes before trusting one.
double Credibility(const AlignmentEvidence& evidence, const AlignmentSettings& settings);

// What is known about a pair beyond its alignment.
struct PairFacts
{
  bool same_frame = false;       // both clouds name the same (non-empty) frame
  bool same_cloud = false;       // both clouds hold the very same points
  bool spread_too_wide = false;  // the averaged estimates disagree more than a settled result does
  MotionSummary motion;          // how the rig moved over the averaged pairs
};

struct Verdict
{
  bool pass = false;
  std::vector<std::string> reasons;  // plain words: what the result rests on, or why it fails
  std::string advice;                // what usually helps, when it fails
  AlignmentEvidence evidence;
  // Failed only because the scene leaves an axis free: the reasons it passes on otherwise.
  std::vector<std::string> reasons_if_pinned;
};

// A measured figure and the bar it failed.
struct FailedBar
{
  double value = 0.0;
  double bar = 0.0;
};

// How far the rig's motion, as far as it was left uncompensated, shifts the
// clouds of a pair; zero for a rig standing still.
struct MotionFindings
{
  double translation_cm = 0.0;
  double rotation_deg = 0.0;
  bool moved_too_far = false;  // beyond what a trusted result may be off
  bool turned_too_far = false;
  bool fails() const;
};

// What the verdict's rules found, in figures: each set member is one reason
// it fails. JudgeAlignment turns them into the verdict's words.
struct VerdictFindings
{
  bool same_frame = false;
  bool same_cloud = false;
  MotionFindings motion;
  double speed_tolerated = 0.0;  // m/s at which the motion would have been tolerated (when it fails)
  bool spread_too_wide = false;
  std::optional<FailedBar> sensor_distance;    // m, against the plausible distance
  std::optional<FailedBar> observed_share;     // too little of the child where the parent observes
  std::optional<FailedBar> inlier_share;       // left unset when too little is observed to tell
  std::optional<FailedBar> likelihood_ratio;   // likewise
  std::optional<FailedBar> see_through_share;  // too much where the parent sees through
  bool not_probed = false;
  bool axis_free = false;  // nothing pins the weakest axis
  bool fails() const;
};

// Whether the result is right, on its evidence and the facts. A pair of one
// frame with itself, or of one cloud with itself, never passes.
Verdict JudgeAlignment(const AlignmentEvidence& evidence, const AlignmentSettings& settings, const PairFacts& facts);

// A failed fit's advice, with the search first where it was not run: not for
// two inputs of one sensor or a moving rig, which no start helps.
void AdviseSearch(const PairFacts& facts, const Config& config, Verdict& verdict);

// A verdict that fails only because its pair leaves an axis free passes when, for every axis, one of
// the scenes of the same rig (`scenes`, each measured at the same answer) that the answer fits pins it.
void PinByScenes(const std::vector<AlignmentEvidence>& scenes, const AlignmentSettings& settings, Verdict& verdict);

// Facts of one pair, from the clouds' frame ids and contents.
PairFacts FactsOf(const Cloud& parent, const Cloud& child);
}  // namespace ostrel

#endif  // OSTREL_CORE_VERDICT_VERDICT_H
