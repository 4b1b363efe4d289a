#include "ostrel/core/search/search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include <pcl/filters/random_sample.h>
#include <Eigen/StdVector>

#include "ostrel/core/bounds.h"
#include "ostrel/core/pose.h"
#include "ostrel/core/quiet_pcl.h"
#include "ostrel/core/registration/ndt_registration.h"
#include "ostrel/core/registration/worker_pool.h"

namespace ostrel
{
namespace
{
// One pass of registrations over the candidates that survived the previous
// pass: coarse grids reach far with few points, fine grids settle.
struct Stage
{
  float resolution;     // NDT cell side (m)
  double parent_voxel;  // the parent thinned to this first (0: as it is)
  double child_voxel;
  unsigned child_points;  // at most, randomly chosen after thinning
  int iterations;
  double step;      // NDT line-search step (m)
  int survivors;    // distinct candidates passed on
  bool by_verdict;  // ranked by the verdict's credibility, else by NDT's own likelihood
};
const Stage kStages[] = {
    {5.0f, 0.5, 0.8, 150, 15, 1.0, 64, false},
    {3.0f, 0.3, 0.5, 400, 20, 0.5, 20, true},
    {1.5f, 0.0, 0.2, 3000, 30, 0.1, 3, true},
    {1.0f, 0.0, 0.2, 3000, 60, 0.1, 1, true},
};
// Directions of the child's z axis times turns about it: about 25 degrees
// apart, within the basin of the first, 5 m grid.
constexpr int kAxisDirections = 60;
constexpr int kTurnsAboutAxis = 12;
// How far apart two candidates must be to count as different basins.
constexpr double kSameBasinMetres = 0.5;
constexpr double kSameBasinRadians = 10.0 * M_PI / 180.0;

struct Candidate
{
  Eigen::Matrix4f T_parent_child = Eigen::Matrix4f::Identity();
  double rank = 0.0;  // larger is better
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
typedef std::vector<Candidate, Eigen::aligned_allocator<Candidate>> Candidates;
typedef NdtRegistration Ndt;

// Rotations spread evenly over SO(3): the child's z axis on a Fibonacci
// sphere, each direction with evenly spaced turns about it.
std::vector<Eigen::Matrix3f> StartingRotations()
{
  std::vector<Eigen::Matrix3f> rotations;
  const double golden_angle = M_PI * (3.0 - std::sqrt(5.0));
  for (int i = 0; i < kAxisDirections; ++i)
  {
    const double z = 1.0 - 2.0 * (i + 0.5) / kAxisDirections;
    const double radius = std::sqrt(1.0 - z * z);
    const Eigen::Vector3d axis(radius * std::cos(golden_angle * i), radius * std::sin(golden_angle * i), z);
    const Eigen::Matrix3d tilt = Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitZ(), axis).toRotationMatrix();
    for (int k = 0; k < kTurnsAboutAxis; ++k)
    {
      const Eigen::AngleAxisd turn(2.0 * M_PI * k / kTurnsAboutAxis, Eigen::Vector3d::UnitZ());
      rotations.push_back((tilt * turn).cast<float>());
    }
  }
  return rotations;
}

Cloud::Ptr Thinned(const Cloud::ConstPtr& cloud, double voxel, unsigned at_most)
{
  Cloud::Ptr thinned(new Cloud);
  DownsampleCloud(cloud, *thinned, voxel);
  if (thinned->size() <= at_most)
    return thinned;
  pcl::RandomSample<Point> sample;
  sample.setInputCloud(thinned);
  sample.setSample(at_most);
  sample.setSeed(1);
  Cloud::Ptr sampled(new Cloud);
  // It seeds and draws from the C library's one generator: searches side by
  // side (a rig's children) would draw each other's numbers.
  static std::mutex generator;
  const std::lock_guard<std::mutex> lock(generator);
  sample.filter(*sampled);
  return sampled;
}

std::unique_ptr<Ndt> MakeNdt(const Cloud::ConstPtr& target, const Cloud::ConstPtr& source, float resolution,
                             int iterations, double step)
{
  std::unique_ptr<Ndt> ndt(new Ndt);
  ndt->setResolution(resolution);
  ndt->setStepSize(step);
  ndt->setTransformationEpsilon(1e-4);
  ndt->setMaximumIterations(iterations);
  ndt->setInputTarget(target);
  ndt->setInputSource(source);
  return ndt;
}

Eigen::Matrix4f Align(Ndt& ndt, const Eigen::Matrix4f& start)
{
  Cloud aligned;
  ndt.align(aligned, start);
  return ndt.getFinalTransformation();
}

bool Plausible(const Eigen::Matrix4f& transform, double max_sensor_distance)
{
  return transform.allFinite() && transform.block<3, 1>(0, 3).norm() <= max_sensor_distance;
}

// The best of each basin, best first, at most `keep` of them.
Candidates DistinctBest(Candidates candidates, int keep)
{
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.rank > b.rank; });
  Candidates kept;
  for (const Candidate& candidate : candidates)
  {
    const bool seen = std::any_of(kept.begin(), kept.end(), [&](const Candidate& other) {
      return TranslationBetween(candidate.T_parent_child, other.T_parent_child) < kSameBasinMetres &&
             RotationBetween(candidate.T_parent_child, other.T_parent_child) < kSameBasinRadians;
    });
    if (!seen)
      kept.push_back(candidate);
    if (static_cast<int>(kept.size()) == keep)
      break;
  }
  return kept;
}

// Every rotation from the parent's origin and from points around it, so that
// a child a few metres off starts within the first grid's reach.
Candidates StartingCandidates(double max_sensor_distance)
{
  const double ring = 0.6 * max_sensor_distance;
  const Eigen::Vector3f positions[] = {{0.0f, 0.0f, 0.0f},
                                       {static_cast<float>(ring), 0.0f, 0.0f},
                                       {static_cast<float>(-ring), 0.0f, 0.0f},
                                       {0.0f, static_cast<float>(ring), 0.0f},
                                       {0.0f, static_cast<float>(-ring), 0.0f}};
  Candidates starts;
  for (const Eigen::Vector3f& position : positions)
    for (const Eigen::Matrix3f& rotation : StartingRotations())
    {
      Candidate start;
      start.T_parent_child.block<3, 3>(0, 0) = rotation;
      start.T_parent_child.block<3, 1>(0, 3) = position;
      starts.push_back(start);
    }
  return starts;
}

// Registers every candidate at the stage's grid and ranks it; each worker
// keeps one NDT, whose grid of the parent is built once.
Candidates RunStage(const Stage& stage, const Candidates& candidates, const Cloud::ConstPtr& parent,
                    const Cloud::ConstPtr& child, const AlignmentScorer& scorer, int threads)
{
  const Cloud::Ptr target =
      stage.parent_voxel > 0.0 ? Thinned(parent, stage.parent_voxel, parent->size()) : Cloud::Ptr(new Cloud(*parent));
  const Cloud::Ptr source = Thinned(child, stage.child_voxel, stage.child_points);
  const int workers = std::max(1, std::min(threads, static_cast<int>(candidates.size())));
  std::vector<std::unique_ptr<Ndt>> ndts(workers);
  Candidates results(candidates.size());
  WorkerPool(workers).ForEachItem(static_cast<int>(candidates.size()), [&](int item, int worker) {
    if (!ndts[worker])
      ndts[worker] = MakeNdt(target, source, stage.resolution, stage.iterations, stage.step);
    Candidate& result = results[item];
    result.T_parent_child = Align(*ndts[worker], candidates[item].T_parent_child);
    if (stage.by_verdict)
      result.rank = Credibility(scorer.MeasurePrepared(*source, result.T_parent_child, false), scorer.settings());
    else
      result.rank = Plausible(result.T_parent_child, scorer.settings().max_sensor_distance)
                        ? ndts[worker]->getTransformationLikelihood()
                        : 0.0;
  });
  return DistinctBest(results, stage.survivors);
}
}  // namespace

SearchResult FindMounting(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, const Config& config)
{
  KeptScorer scorer;
  return FindMounting(parent, child, config, scorer);
}

SearchResult FindMounting(const Cloud::ConstPtr& any_parent, const Cloud::ConstPtr& any_child, const Config& config,
                          KeptScorer& kept)
{
  const auto start = std::chrono::steady_clock::now();
  SearchResult result;
  // PCL's complaints would come once per start; the result says what matters.
  const QuietPcl quiet;
  // The finest stage's grid must hold the parent around the sensors, where every candidate lies.
  bool cropped = false;
  const Cloud::ConstPtr parent = GridReady(any_parent, kStages[3].resolution, Eigen::Vector3f::Zero(), cropped);
  const Cloud::ConstPtr child = WithoutFarPoints(any_child);
  if (CountUsablePoints(*parent) == 0 || CountUsablePoints(*child) == 0 || !FindConfigProblem(config).empty())
  {
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
  }
  result.threads = ResolveThreadCount(config.search_threads);
  const AlignmentSettings settings = SettingsFor(config);
  const AlignmentScorer& scorer = kept.For(parent, settings);
  // A child that sees much more than the parent is searched the other way
  // round, candidates ranked as the parent's poses in the child frame: its
  // coarse fits onto the parent would lock onto whatever small part of it
  // happens to match.
  const bool reversed = ChildSamplesMore(parent, child, config.voxel_size);
  const Cloud::ConstPtr& target = reversed ? child : parent;
  const Cloud::ConstPtr& source = reversed ? parent : child;
  std::unique_ptr<AlignmentScorer> reversed_scorer(reversed ? new AlignmentScorer(child, settings) : nullptr);
  Candidates candidates = StartingCandidates(config.max_sensor_distance);
  result.candidates = static_cast<int>(candidates.size());
  for (const Stage& stage : kStages)
    candidates = RunStage(stage, candidates, target, source, reversed ? *reversed_scorer : scorer, result.threads);
  if (!candidates.empty())
  {
    const Eigen::Matrix4f& best = candidates.front().T_parent_child;
    result.T_parent_child = reversed ? Eigen::Matrix4f(best.inverse()) : best;
    result.pose = PoseOf(result.T_parent_child);
    result.verdict = JudgeAlignment(scorer.Measure(*child, result.T_parent_child), settings, FactsOf(*parent, *child));
    result.credibility = Credibility(result.verdict.evidence, settings);
    result.credible = result.verdict.pass;
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}
}  // namespace ostrel
