#include "ostrel/core/ndt_registration.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <pcl/common/transforms.h>

namespace ostrel
{
// A fixed set of threads that run one task together, the caller as worker 0:
// an NDT registration sums its derivatives a few hundred times, too often to
// start threads for each sum.
class WorkerPool
{
public:
  explicit WorkerPool(int threads)
  {
    for (int worker = 1; worker < threads; ++worker)
      workers_.emplace_back([this, worker] { Serve(worker); });
  }

  ~WorkerPool()
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_)
      worker.join();
  }

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs task(worker) once on every worker and returns when all have finished.
  void Run(const std::function<void(int)>& task)
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task_ = &task;
      busy_ = workers_.size();
      ++generation_;
    }
    wake_.notify_all();
    task(0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    task_ = nullptr;
  }

private:
  void Serve(int worker)
  {
    std::uint64_t served = 0;
    for (;;)
    {
      const std::function<void(int)>* task = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || generation_ != served; });
        if (stopping_)
          return;
        served = generation_;
        task = task_;
      }
      (*task)(worker);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0)
        done_.notify_one();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(int)>* task_ = nullptr;
  std::size_t busy_ = 0;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
};

namespace
{
// A bounding box of more cubes (32 MiB of offsets) is left to the grid's own
// k-d tree search rather than filed densely.
constexpr std::size_t kMaxCubes = std::size_t(1) << 23;

// The grid keeps, for each centroid, the key of its leaf out of reach of its
// users; this is the table its own radius search reads.
struct GridAccess : pcl::VoxelGridCovariance<pcl::PointXYZI>
{
  static const std::vector<int>& CentroidLeafKeys(const pcl::VoxelGridCovariance<pcl::PointXYZI>& grid)
  {
    return grid.*(&GridAccess::voxel_centroids_leaf_indices_);
  }
};

// The k-d tree's squared distance: float, query minus point, summed x, y, z.
inline float SquaredDistance(const pcl::PointXYZI& query, const CentroidCubes::Centroid& centroid)
{
  float sum = 0.0f;
  float diff = query.x - centroid.x;
  sum += diff * diff;
  diff = query.y - centroid.y;
  sum += diff * diff;
  diff = query.z - centroid.z;
  sum += diff * diff;
  return sum;
}
}  // namespace

// ---------------------------------------------------------------- CentroidCubes

void CentroidCubes::Clear()
{
  cube_start_.clear();
  entries_.clear();
}

bool CentroidCubes::CubeOf(const pcl::PointXYZI& point, Eigen::Vector3i& cube) const
{
  const double coordinates[3] = {point.x, point.y, point.z};
  for (int axis = 0; axis < 3; ++axis)
  {
    const double index = std::floor(coordinates[axis] / side_);
    // NaN and anything beyond int fail here.
    if (!(index >= -2147483647.0 && index <= 2147483647.0))
      return false;
    cube[axis] = static_cast<int>(index);
  }
  return true;
}

std::size_t CentroidCubes::LinearIndex(int x, int y, int z) const
{
  return (static_cast<std::size_t>(z) * cube_counts_.y() + y) * cube_counts_.x() + x;
}

bool CentroidCubes::Build(const pcl::PointCloud<pcl::PointXYZI>& centroids, const std::vector<const Leaf*>& leaves,
                          float resolution)
{
  Clear();
  // A centroid closer than the radius differs from the point by less than one
  // cube side on each axis, so its cube is one of the 27 around the point's.
  side_ = resolution;
  squared_radius_ = static_cast<float>(static_cast<double>(resolution) * static_cast<double>(resolution));
  if (centroids.empty() || centroids.size() != leaves.size() || !(side_ > 0.0))
    return false;

  std::vector<Eigen::Vector3i, Eigen::aligned_allocator<Eigen::Vector3i>> cubes(centroids.size());
  Eigen::Vector3i lowest = Eigen::Vector3i::Constant(std::numeric_limits<int>::max());
  Eigen::Vector3i highest = Eigen::Vector3i::Constant(std::numeric_limits<int>::min());
  for (std::size_t i = 0; i < centroids.size(); ++i)
  {
    if (!CubeOf(centroids[i], cubes[i]))
      return false;
    lowest = lowest.cwiseMin(cubes[i]);
    highest = highest.cwiseMax(cubes[i]);
  }
  const Eigen::Array3d counts = (highest - lowest).cast<double>().array() + 1.0;
  if (counts.prod() > static_cast<double>(kMaxCubes))
    return false;
  first_cube_ = lowest;
  cube_counts_ = counts.cast<int>().matrix();

  // Counting sort of the centroids by cube.
  const std::size_t total = static_cast<std::size_t>(counts.prod());
  cube_start_.assign(total + 1, 0);
  std::vector<std::size_t> linear(centroids.size());
  for (std::size_t i = 0; i < centroids.size(); ++i)
  {
    const Eigen::Vector3i cube = cubes[i] - first_cube_;
    linear[i] = LinearIndex(cube.x(), cube.y(), cube.z());
    ++cube_start_[linear[i] + 1];
  }
  for (std::size_t c = 0; c < total; ++c)
    cube_start_[c + 1] += cube_start_[c];
  entries_.resize(centroids.size());
  std::vector<std::uint32_t> filled(cube_start_.begin(), cube_start_.end() - 1);
  for (std::size_t i = 0; i < centroids.size(); ++i)
  {
    const pcl::PointXYZI& point = centroids[i];
    entries_[filled[linear[i]]++] = {point.x, point.y, point.z, static_cast<int>(i), leaves[i]};
  }
  return true;
}

void CentroidCubes::FindNear(const pcl::PointXYZI& point, std::vector<Candidate>& found) const
{
  found.clear();
  Eigen::Vector3i cube;
  if (empty() || !CubeOf(point, cube))
    return;
  cube -= first_cube_;
  const int x_first = std::max(cube.x() - 1, 0);
  const int x_last = std::min(cube.x() + 1, cube_counts_.x() - 1);
  if (x_first > x_last)
    return;
  for (int z = std::max(cube.z() - 1, 0); z <= std::min(cube.z() + 1, cube_counts_.z() - 1); ++z)
    for (int y = std::max(cube.y() - 1, 0); y <= std::min(cube.y() + 1, cube_counts_.y() - 1); ++y)
    {
      // The three cubes along x lie next to each other in entries_.
      const std::uint32_t end = cube_start_[LinearIndex(x_last, y, z) + 1];
      for (std::uint32_t e = cube_start_[LinearIndex(x_first, y, z)]; e < end; ++e)
      {
        const float squared_distance = SquaredDistance(point, entries_[e]);
        if (squared_distance < squared_radius_)
          found.push_back({squared_distance, &entries_[e]});
      }
    }
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return a.squared_distance < b.squared_distance ||
           (a.squared_distance == b.squared_distance && a.centroid->order < b.centroid->order);
  });
}

// ---------------------------------------------------------------- NdtRegistration

NdtRegistration::PointTerms::PointTerms()
{
  // What PCL sets before its first iteration; the per-point terms only ever
  // overwrite the pose-dependent entries.
  jacobian.setZero();
  jacobian.block<3, 3>(0, 0).setIdentity();
  hessian.setZero();
}

NdtRegistration::NdtRegistration() = default;

NdtRegistration::~NdtRegistration()
{
  WaitForFitnessTree();
}

void NdtRegistration::SetThreadCount(int count)
{
  thread_count_ = count > 0 ? count : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void NdtRegistration::WaitForFitnessTree()
{
  if (fitness_tree_.valid())
    fitness_tree_.get();
}

void NdtRegistration::setInputTarget(const PointCloudTargetConstPtr& cloud)
{
  // A build still running reads the target being replaced.
  WaitForFitnessTree();
  pcl::Registration<pcl::PointXYZI, pcl::PointXYZI>::setInputTarget(cloud);
  if (target_)
  {
    // The tree is built here, once, instead of by every align().
    target_cloud_updated_ = false;
    const std::launch where = thread_count_ > 1 ? std::launch::async : std::launch::deferred;
    fitness_tree_ = std::async(where, [this] { tree_->setInputCloud(target_); });
  }
  init();
}

void NdtRegistration::PrepareThreads()
{
  if (thread_count_ == 1)
    pool_.reset();
  else if (!pool_ || pool_->size() != thread_count_)
    pool_.reset(new WorkerPool(thread_count_));
  thread_terms_.resize(thread_count_);
}

void NdtRegistration::PrepareSearch()
{
  const PointCloudTargetPtr centroids = target_cells_.getCentroids();
  if (centroids == cubes_built_for_)
    return;
  cubes_built_for_ = centroids;
  const std::vector<int>& keys = GridAccess::CentroidLeafKeys(target_cells_);
  const auto& leaves = target_cells_.getLeaves();
  std::vector<const CentroidCubes::Leaf*> centroid_leaves;
  centroid_leaves.reserve(keys.size());
  for (const int key : keys)
  {
    const auto leaf = leaves.find(key);
    centroid_leaves.push_back(leaf == leaves.end() ? nullptr : &leaf->second);
  }
  // Without the dense index (or with a leaf missing, which the grid's own search
  // would skip) the neighbours come from the grid's k-d tree, as in PCL.
  if (std::find(centroid_leaves.begin(), centroid_leaves.end(), nullptr) != centroid_leaves.end() ||
      !cubes_.Build(*centroids, centroid_leaves, resolution_))
    cubes_.Clear();
}

int NdtRegistration::BlockCount(std::size_t points) const
{
  if (thread_count_ == 1 || points == 0)
    return 1;
  // Several blocks per thread even out points with more or fewer neighbours.
  return static_cast<int>(std::min<std::size_t>(points, 8 * static_cast<std::size_t>(thread_count_)));
}

template <typename Work>
void NdtRegistration::ForEachBlock(std::size_t points, const Work& work)
{
  const int count = BlockCount(points);
  const std::size_t block_size = (points + count - 1) / count;
  const auto run = [&](int block, PointTerms& point_terms) {
    const std::size_t first = std::min(points, block * block_size);
    work(block, first, std::min(points, first + block_size), point_terms);
  };
  if (!pool_)
  {
    for (int block = 0; block < count; ++block)
      run(block, thread_terms_[0]);
    return;
  }
  std::atomic<int> next_block(0);
  pool_->Run([&](int worker) {
    for (int block = next_block++; block < count; block = next_block++)
      run(block, thread_terms_[worker]);
  });
}

void NdtRegistration::FindNeighbours(const pcl::PointXYZI& point, PointTerms& point_terms) const
{
  point_terms.neighbours.clear();
  if (cubes_.empty())
  {
    target_cells_.radiusSearch(point, resolution_, point_terms.neighbours, point_terms.distances);
    return;
  }
  cubes_.FindNear(point, point_terms.candidates);
  for (const CentroidCubes::Candidate& candidate : point_terms.candidates)
    point_terms.neighbours.push_back(candidate.centroid->leaf);
}

// computePointDerivatives of PCL, into the thread's own terms.
void NdtRegistration::ComputePointTerms(const Eigen::Vector3d& x, bool with_hessian, PointTerms& point_terms) const
{
  Eigen::Matrix<double, 3, 6>& point_jacobian = point_terms.jacobian;
  const Eigen::Matrix<double, 8, 1> point_angular_jacobian = angular_jacobian_ * Eigen::Vector4d(x[0], x[1], x[2], 0.0);
  point_jacobian(1, 3) = point_angular_jacobian[0];
  point_jacobian(2, 3) = point_angular_jacobian[1];
  point_jacobian(0, 4) = point_angular_jacobian[2];
  point_jacobian(1, 4) = point_angular_jacobian[3];
  point_jacobian(2, 4) = point_angular_jacobian[4];
  point_jacobian(0, 5) = point_angular_jacobian[5];
  point_jacobian(1, 5) = point_angular_jacobian[6];
  point_jacobian(2, 5) = point_angular_jacobian[7];
  if (!with_hessian)
    return;

  Eigen::Matrix<double, 18, 6>& point_hessian = point_terms.hessian;
  const Eigen::Matrix<double, 15, 1> point_angular_hessian = angular_hessian_ * Eigen::Vector4d(x[0], x[1], x[2], 0.0);
  const Eigen::Vector3d a(0, point_angular_hessian[0], point_angular_hessian[1]);
  const Eigen::Vector3d b(0, point_angular_hessian[2], point_angular_hessian[3]);
  const Eigen::Vector3d c(0, point_angular_hessian[4], point_angular_hessian[5]);
  const Eigen::Vector3d d = point_angular_hessian.block<3, 1>(6, 0);
  const Eigen::Vector3d e = point_angular_hessian.block<3, 1>(9, 0);
  const Eigen::Vector3d f = point_angular_hessian.block<3, 1>(12, 0);
  point_hessian.block<3, 1>(9, 3) = a;
  point_hessian.block<3, 1>(12, 3) = b;
  point_hessian.block<3, 1>(15, 3) = c;
  point_hessian.block<3, 1>(9, 4) = b;
  point_hessian.block<3, 1>(12, 4) = d;
  point_hessian.block<3, 1>(15, 4) = e;
  point_hessian.block<3, 1>(9, 5) = c;
  point_hessian.block<3, 1>(12, 5) = e;
  point_hessian.block<3, 1>(15, 5) = f;
}

// updateDerivatives (or, for kHessian, updateHessian) of PCL for one point and
// one cell, the same operations in the same order on every value that is not
// zero. What PCL forms again for each (i, j) is formed once; the translation
// columns of the point's Jacobian are unit vectors and its Hessian's
// translation blocks zero, so products with them are read off or left out
// (PCL's differ from them only in the sign of a zero); the Hessian's terms are
// gathered and then added, each entry still by one addition.
void NdtRegistration::AddCell(const Eigen::Vector3d& x_trans, const Eigen::Matrix3d& c_inv, Terms terms,
                              const PointTerms& point_terms, Sums& sums) const
{
  const Eigen::Matrix<double, 3, 6>& point_jacobian = point_terms.jacobian;
  const Eigen::Matrix<double, 18, 6>& point_hessian = point_terms.hessian;
  const double gauss_d1 = gauss_d1_;
  const double gauss_d2 = gauss_d2_;

  double e_x_cov_x = std::exp(-gauss_d2 * x_trans.dot(c_inv * x_trans) / 2);
  const double score_inc = -gauss_d1 * e_x_cov_x;
  e_x_cov_x = gauss_d2 * e_x_cov_x;
  const bool usable = !(e_x_cov_x > 1 || e_x_cov_x < 0 || std::isnan(e_x_cov_x));
  if (terms != Terms::kHessian)
    sums.score += usable ? score_inc : 0.0;
  if (!usable)
    return;
  e_x_cov_x *= gauss_d1;

  // Sigma^-1 dT/dp_i and x_trans' Sigma^-1 dT/dp_i.
  Eigen::Matrix<double, 3, 6> cov_dxd;
  cov_dxd.leftCols<3>() = c_inv;
  Eigen::Matrix<double, 6, 1> x_cov_dxd;
  for (int i = 0; i < 6; i++)
  {
    if (i >= 3)
      cov_dxd.col(i) = Eigen::Vector3d(c_inv * point_jacobian.col(i));
    x_cov_dxd(i) = x_trans.dot(Eigen::Vector3d(cov_dxd.col(i)));
  }
  if (terms != Terms::kHessian)
    sums.gradient.noalias() += x_cov_dxd * e_x_cov_x;
  if (terms == Terms::kGradient)
    return;

  // x_trans' Sigma^-1 d2T/dp_i dp_j for the rotations: blocks (i, j) and (j, i) hold the same vector.
  double second[3][3];
  for (int i = 3; i < 6; i++)
    for (int j = i; j < 6; j++)
      second[i - 3][j - 3] = second[j - 3][i - 3] =
          x_trans.dot(c_inv * point_hessian.block<3, 1>(3 * i, j));

  Eigen::Matrix<double, 6, 6> hessian_terms;
  for (int j = 0; j < 6; j++)
    for (int i = 0; i < 6; i++)
    {
      const double first = -gauss_d2 * x_cov_dxd(i) * x_cov_dxd(j);
      const double last = j < 3 ? cov_dxd(j, i) : point_jacobian.col(j).dot(Eigen::Vector3d(cov_dxd.col(i)));
      hessian_terms(i, j) = (i < 3 || j < 3) ? first + last : first + second[i - 3][j - 3] + last;
    }
  sums.hessian.noalias() += e_x_cov_x * hessian_terms;
}

void NdtRegistration::SumBlock(std::size_t first, std::size_t last, const PointCloudSource& trans_cloud, Terms terms,
                               PointTerms& point_terms, Sums& sums) const
{
  for (std::size_t idx = first; idx < last; idx++)
  {
    const pcl::PointXYZI& x_trans_pt = trans_cloud[idx];
    FindNeighbours(x_trans_pt, point_terms);
    if (point_terms.neighbours.empty())
      continue;
    // The point's own derivatives do not depend on the cell: PCL forms them again for each.
    const Eigen::Vector3d x = (*input_)[idx].getVector3fMap().template cast<double>();
    ComputePointTerms(x, terms != Terms::kGradient, point_terms);
    for (const CentroidCubes::Leaf* cell : point_terms.neighbours)
    {
      const Eigen::Vector3d x_trans = x_trans_pt.getVector3fMap().template cast<double>() - cell->mean_;
      AddCell(x_trans, cell->icov_, terms, point_terms, sums);
    }
  }
}

// transformPointCloud(*input_, trans_cloud, final_transformation_) of PCL,
// with the same per-point arithmetic spread over the threads.
void NdtRegistration::TransformSource(PointCloudSource& trans_cloud)
{
  if (!pool_)
  {
    transformPointCloud(*input_, trans_cloud, final_transformation_);
    return;
  }
  const PointCloudSource& cloud_in = *input_;
  trans_cloud.header = cloud_in.header;
  trans_cloud.is_dense = cloud_in.is_dense;
  trans_cloud.assign(cloud_in.begin(), cloud_in.end(), cloud_in.width);
  trans_cloud.sensor_orientation_ = cloud_in.sensor_orientation_;
  trans_cloud.sensor_origin_ = cloud_in.sensor_origin_;
  const pcl::detail::Transformer<float> tf(final_transformation_);
  ForEachBlock(cloud_in.size(), [&](int, std::size_t first, std::size_t last, PointTerms&) {
    for (std::size_t i = first; i < last; ++i)
      if (cloud_in.is_dense || (std::isfinite(cloud_in[i].x) && std::isfinite(cloud_in[i].y) &&
                                std::isfinite(cloud_in[i].z)))
        tf.se3(cloud_in[i].data, trans_cloud[i].data);
  });
}

double NdtRegistration::SumDerivatives(Eigen::Matrix<double, 6, 1>& gradient, Eigen::Matrix<double, 6, 6>& hessian,
                                       const PointCloudSource& trans_cloud, Terms terms)
{
  block_sums_.assign(BlockCount(input_->size()), Sums());
  ForEachBlock(input_->size(), [&](int block, std::size_t first, std::size_t last, PointTerms& point_terms) {
    SumBlock(first, last, trans_cloud, terms, point_terms, block_sums_[block]);
  });

  // On one thread this adds the one block to zero, which is PCL's sum itself.
  double score = 0;
  if (terms != Terms::kHessian)
    gradient.setZero();
  hessian.setZero();
  for (const Sums& sums : block_sums_)
  {
    score += sums.score;
    if (terms != Terms::kHessian)
      gradient += sums.gradient;
    if (terms != Terms::kGradient)
      hessian += sums.hessian;
  }
  return score;
}

// computeTransformation of PCL 1.13, step for step.
void NdtRegistration::computeTransformation(PointCloudSource& output, const Matrix4& guess)
{
  nr_iterations_ = 0;
  converged_ = false;
  if (target_cells_.getCentroids()->empty())
  {
    PCL_ERROR("[%s::computeTransformation] Voxel grid is not searchable!\n", getClassName().c_str());
    return;
  }
  PrepareSearch();
  PrepareThreads();

  const double gauss_c1 = 10 * (1 - outlier_ratio_);
  const double gauss_c2 = outlier_ratio_ / pow(resolution_, 3);
  const double gauss_d3 = -std::log(gauss_c2);
  gauss_d1_ = -std::log(gauss_c1 + gauss_c2) - gauss_d3;
  gauss_d2_ = -2 * std::log((-std::log(gauss_c1 * std::exp(-0.5) + gauss_c2) - gauss_d3) / gauss_d1_);

  if (guess != Matrix4::Identity())
  {
    final_transformation_ = guess;
    transformPointCloud(output, output, guess);
  }

  Eigen::Transform<float, 3, Eigen::Affine, Eigen::ColMajor> eig_transformation;
  eig_transformation.matrix() = final_transformation_;

  Eigen::Matrix<double, 6, 1> transform, score_gradient;
  const Vector3 init_translation = eig_transformation.translation();
  const Vector3 init_rotation = eig_transformation.rotation().eulerAngles(0, 1, 2);
  transform << init_translation.template cast<double>(), init_rotation.template cast<double>();

  Eigen::Matrix<double, 6, 6> hessian;
  computeAngleDerivatives(transform);
  double score = SumDerivatives(score_gradient, hessian, output, Terms::kGradientAndHessian);

  while (!converged_)
  {
    previous_transformation_ = transformation_;

    // Newton's step, negated: NDT maximises its score.
    Eigen::JacobiSVD<Eigen::Matrix<double, 6, 6>> sv(hessian, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix<double, 6, 1> delta = sv.solve(-score_gradient);

    double delta_norm = delta.norm();
    if (delta_norm == 0 || std::isnan(delta_norm))
    {
      trans_likelihood_ = score / static_cast<double>(input_->size());
      converged_ = delta_norm == 0;
      return;
    }

    delta /= delta_norm;
    delta_norm = StepLength(transform, delta, delta_norm, step_size_, transformation_epsilon_ / 2, score,
                            score_gradient, hessian, output);
    delta *= delta_norm;

    convertTransform(delta, transformation_);
    transform += delta;

    if (update_visualizer_)
      update_visualizer_(output, pcl::Indices(), *target_, pcl::Indices());

    const double cos_angle = 0.5 * (transformation_.template block<3, 3>(0, 0).trace() - 1);
    const double translation_sqr = transformation_.template block<3, 1>(0, 3).squaredNorm();

    nr_iterations_++;

    if (nr_iterations_ >= max_iterations_ ||
        ((transformation_epsilon_ > 0 && translation_sqr <= transformation_epsilon_) &&
         (transformation_rotation_epsilon_ > 0 && cos_angle >= transformation_rotation_epsilon_)) ||
        ((transformation_epsilon_ <= 0) &&
         (transformation_rotation_epsilon_ > 0 && cos_angle >= transformation_rotation_epsilon_)) ||
        ((transformation_epsilon_ > 0 && translation_sqr <= transformation_epsilon_) &&
         (transformation_rotation_epsilon_ <= 0)))
    {
      converged_ = true;
    }
  }

  trans_likelihood_ = score / static_cast<double>(input_->size());
}

// computeStepLengthMT of PCL 1.13 (More and Thuente's line search), step for step.
double NdtRegistration::StepLength(const Eigen::Matrix<double, 6, 1>& x, Eigen::Matrix<double, 6, 1>& step_dir,
                                   double step_init, double step_max, double step_min, double& score,
                                   Eigen::Matrix<double, 6, 1>& score_gradient, Eigen::Matrix<double, 6, 6>& hessian,
                                   PointCloudSource& trans_cloud)
{
  const double phi_0 = -score;
  double d_phi_0 = -(score_gradient.dot(step_dir));

  if (d_phi_0 >= 0)
  {
    if (d_phi_0 == 0)
      return 0;
    d_phi_0 *= -1;
    step_dir *= -1;
  }

  const int max_step_iterations = 10;
  int step_iterations = 0;
  const double mu = 1.e-4;  // sufficient decrease
  const double nu = 0.9;    // curvature condition

  double a_l = 0, a_u = 0;
  double f_l = auxilaryFunction_PsiMT(a_l, phi_0, phi_0, d_phi_0, mu);
  double g_l = auxilaryFunction_dPsiMT(d_phi_0, d_phi_0, mu);
  double f_u = auxilaryFunction_PsiMT(a_u, phi_0, phi_0, d_phi_0, mu);
  double g_u = auxilaryFunction_dPsiMT(d_phi_0, d_phi_0, mu);

  bool interval_converged = (step_max - step_min) < 0, open_interval = true;

  double a_t = step_init;
  a_t = std::min(a_t, step_max);
  a_t = std::max(a_t, step_min);

  Eigen::Matrix<double, 6, 1> x_t = x + step_dir * a_t;
  convertTransform(x_t, final_transformation_);
  TransformSource(trans_cloud);

  computeAngleDerivatives(x_t);
  score = SumDerivatives(score_gradient, hessian, trans_cloud, Terms::kGradientAndHessian);

  double phi_t = -score;
  double d_phi_t = -(score_gradient.dot(step_dir));
  double psi_t = auxilaryFunction_PsiMT(a_t, phi_t, phi_0, d_phi_0, mu);
  double d_psi_t = auxilaryFunction_dPsiMT(d_phi_t, d_phi_0, mu);

  while (!interval_converged && step_iterations < max_step_iterations &&
         !(psi_t <= 0 && d_phi_t <= -nu * d_phi_0))
  {
    if (open_interval)
      a_t = trialValueSelectionMT(a_l, f_l, g_l, a_u, f_u, g_u, a_t, psi_t, d_psi_t);
    else
      a_t = trialValueSelectionMT(a_l, f_l, g_l, a_u, f_u, g_u, a_t, phi_t, d_phi_t);

    a_t = std::min(a_t, step_max);
    a_t = std::max(a_t, step_min);

    x_t = x + step_dir * a_t;
    convertTransform(x_t, final_transformation_);
    TransformSource(trans_cloud);

    computeAngleDerivatives(x_t);
    score = SumDerivatives(score_gradient, hessian, trans_cloud, Terms::kGradient);

    phi_t = -score;
    d_phi_t = -(score_gradient.dot(step_dir));
    psi_t = auxilaryFunction_PsiMT(a_t, phi_t, phi_0, d_phi_0, mu);
    d_psi_t = auxilaryFunction_dPsiMT(d_phi_t, d_phi_0, mu);

    if (open_interval && (psi_t <= 0 && d_psi_t >= 0))
    {
      open_interval = false;
      f_l += phi_0 - mu * d_phi_0 * a_l;
      g_l += mu * d_phi_0;
      f_u += phi_0 - mu * d_phi_0 * a_u;
      g_u += mu * d_phi_0;
    }

    if (open_interval)
      interval_converged = updateIntervalMT(a_l, f_l, g_l, a_u, f_u, g_u, a_t, psi_t, d_psi_t);
    else
      interval_converged = updateIntervalMT(a_l, f_l, g_l, a_u, f_u, g_u, a_t, phi_t, d_phi_t);

    step_iterations++;
  }

  // The trials left the Hessian out; the next Newton step needs it at the step taken.
  if (step_iterations)
    SumDerivatives(score_gradient, hessian, trans_cloud, Terms::kHessian);

  return a_t;
}

double NdtRegistration::getFitnessScore(double max_range)
{
  WaitForFitnessTree();
  PrepareThreads();
  PointCloudSource input_transformed;
  transformPointCloud(*input_, input_transformed, final_transformation_);

  // The searches run apart; the sum runs in PCL's order.
  std::vector<float> nearest(input_transformed.size());
  ForEachBlock(nearest.size(), [&](int, std::size_t first, std::size_t last, PointTerms&) {
    pcl::Indices nn_indices(1);
    std::vector<float> nn_dists(1);
    for (std::size_t i = first; i < last; ++i)
    {
      tree_->nearestKSearch(input_transformed[i], 1, nn_indices, nn_dists);
      nearest[i] = nn_dists[0];
    }
  });

  double fitness_score = 0.0;
  int nr = 0;
  for (const float squared_distance : nearest)
    if (squared_distance <= max_range)
    {
      fitness_score += squared_distance;
      nr++;
    }
  if (nr > 0)
    return fitness_score / nr;
  return std::numeric_limits<double>::max();
}
}  // namespace ostrel
