#include "ostrel/core/registration/registration.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include <pcl/common/transforms.h>
#include <pcl/filters/voxel_grid.h>

#include "ostrel/core/bounds.h"
#include "ostrel/core/quiet_pcl.h"
#include "ostrel/core/registration/ndt_registration.h"

namespace ostrel
{
namespace
{
void VoxelFilter(const Cloud::ConstPtr& in_cloud, const pcl::IndicesPtr& indices, Cloud& out_cloud, float leaf)
{
  pcl::VoxelGrid<Point> voxelized;
  voxelized.setInputCloud(in_cloud);
  if (indices)
    voxelized.setIndices(indices);
  voxelized.setLeafSize(leaf, leaf, leaf);
  voxelized.filter(out_cloud);
}

// A cloud wider than PCL's voxel grid can index, thinned block by block: the
// voxels are the same, as PCL places them at multiples of the leaf wherever
// the cloud starts; the points come out block after block.
void DownsampleInBlocks(const Cloud::ConstPtr& in_cloud, Cloud& out_cloud, float leaf)
{
  constexpr double kVoxelsPerBlock = 1000.0;  // 1000³ voxels, well within 2^31
  const double block = kVoxelsPerBlock * leaf;
  std::map<std::array<long, 3>, pcl::IndicesPtr> blocks;
  for (std::size_t i = 0; i < in_cloud->size(); ++i)
  {
    const Point& point = (*in_cloud)[i];
    if (!IsUsablePoint(point))
      continue;
    const std::array<long, 3> key{static_cast<long>(std::floor(point.x / block)),
                                  static_cast<long>(std::floor(point.y / block)),
                                  static_cast<long>(std::floor(point.z / block))};
    pcl::IndicesPtr& indices = blocks[key];
    if (!indices)
      indices.reset(new pcl::Indices);
    indices->push_back(static_cast<int>(i));
  }
  Cloud thinned;
  out_cloud.clear();
  for (const auto& entry : blocks)
  {
    VoxelFilter(in_cloud, entry.second, thinned, leaf);
    out_cloud += thinned;
  }
  out_cloud.header = in_cloud->header;
}
}  // namespace

void DownsampleCloud(const Cloud::ConstPtr& any_cloud, Cloud& out_cloud, double leaf_size)
{
  const Cloud::ConstPtr in_cloud = WithoutFarPoints(any_cloud);
  const float leaf = static_cast<float>(leaf_size);
  if (TooWideForGrid(*in_cloud, leaf))
    DownsampleInBlocks(in_cloud, out_cloud, leaf);
  else
    VoxelFilter(in_cloud, nullptr, out_cloud, leaf);
}

bool ChildSamplesMore(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child, double leaf_size)
{
  // Sensors alike, or nearly, are registered as given.
  constexpr double kMuchMore = 1.5;
  Cloud parent_thinned;
  Cloud child_thinned;
  DownsampleCloud(parent, parent_thinned, leaf_size);
  DownsampleCloud(child, child_thinned, leaf_size);
  return static_cast<double>(child_thinned.size()) > kMuchMore * static_cast<double>(parent_thinned.size());
}

bool SamePoints(const Cloud& a, const Cloud& b)
{
  // Bytes, not values: NaN points of an organized cloud are the same bytes but never equal.
  const auto same_point = [](const Point& p, const Point& q) {
    return std::memcmp(p.data, q.data, 3 * sizeof(float)) == 0 &&
           std::memcmp(&p.intensity, &q.intensity, sizeof(float)) == 0;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_point);
}

namespace
{
void SetUp(NdtRegistration& ndt, const Config& config)
{
  ndt.SetThreadCount(config.ndt_threads);
  ndt.setTransformationEpsilon(config.ndt_epsilon);
  ndt.setStepSize(config.ndt_step_size);
  ndt.setResolution(static_cast<float>(config.ndt_resolution));
  ndt.setMaximumIterations(config.ndt_iterations);
}

// RegisterPair's work; `ndt` comes with its target set (the parent, ready for
// a grid) when `kept` is given, and is set up here when not.
Registration Register(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child_filtered,
                      const Eigen::Matrix4f& guess, const Config& config, KeptTarget* kept)
{
  Registration result;
  result.T_parent_child = guess;
  result.fitness_score = std::numeric_limits<double>::max();  // as PCL scores a run with nothing matched
  bool cropped = false;
  const Cloud::ConstPtr target = GridReady(parent, config.ndt_resolution, guess.block<3, 1>(0, 3), cropped);
  result.target_cropped = cropped;
  // Every source point is searched for when the fitness is scored, and FLANN takes no NaN.
  const Cloud::ConstPtr source = CountUsablePoints(*child_filtered) == child_filtered->size()
                                     ? child_filtered
                                     : Cloud::ConstPtr(UsablePoints(*child_filtered));
  if (!IsUsableTransform(guess) || CountUsablePoints(*target) == 0 || CountUsablePoints(*source) == 0 ||
      !FindConfigProblem(config).empty())
    return result;

  // PCL's own complaints (a grid without cells, a flat cell) would come once a pair; the
  // outcome says what matters.
  const QuietPcl quiet;
  std::unique_ptr<NdtRegistration> own;
  if (!kept)
  {
    own.reset(new NdtRegistration);
    SetUp(*own, config);
    own->setInputTarget(target);
  }
  NdtRegistration& ndt = kept ? kept->For(target, config) : *own;
  ndt.setInputSource(source);

  Cloud aligned;
  ndt.align(aligned, guess);
  result.iterations = ndt.getFinalNumIteration();
  result.target_without_cells = !ndt.has_target_cells();
  // A run that left float range stays where it started, unconverged.
  if (!IsUsableTransform(ndt.getFinalTransformation()))
    return result;
  result.T_parent_child = ndt.getFinalTransformation();
  result.converged = ndt.hasConverged();
  result.fitness_score = ndt.getFitnessScore();
  result.probability = ndt.getTransformationLikelihood();
  return result;
}
}  // namespace

Registration RegisterPair(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child_filtered,
                          const Eigen::Matrix4f& guess, const Config& config)
{
  return Register(parent, child_filtered, guess, config, nullptr);
}

Registration RegisterPair(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child_filtered,
                          const Eigen::Matrix4f& guess, const Config& config, KeptTarget& kept)
{
  return Register(parent, child_filtered, guess, config, &kept);
}

KeptTarget::KeptTarget() = default;

KeptTarget::~KeptTarget() = default;

NdtRegistration& KeptTarget::For(const Cloud::ConstPtr& target, const Config& config)
{
  const bool same = ndt_ && ndt_->getResolution() == static_cast<float>(config.ndt_resolution) &&
                    (target_ == target || SamePoints(*target_, *target));
  if (!same)
  {
    ndt_.reset(new NdtRegistration);
    SetUp(*ndt_, config);
    ndt_->setInputTarget(target);
    target_ = target;
    return *ndt_;
  }
  SetUp(*ndt_, config);
  return *ndt_;
}

void MergeClouds(const Cloud& child, const Cloud& parent, const Eigen::Matrix4f& T_parent_child, Cloud& out_merged)
{
  // Room for the parent's points too, so that the merge appends in place.
  out_merged.reserve(child.size() + parent.size());
  pcl::transformPointCloud(child, out_merged, T_parent_child);
  out_merged += parent;
}
}  // namespace ostrel
