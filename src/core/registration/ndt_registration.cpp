#include "ostrel/core/registration/ndt_registration.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <pcl/common/transforms.h>

#include "ostrel/core/registration/ndt_score.h"

namespace ostrel
{
NdtRegistration::PointTerms::PointTerms()
{
  // What PCL sets before its first iteration; the per-point terms only ever
  // overwrite the pose-dependent entries.
  jacobian.setZero();
  jacobian.block<3, 3>(0, 0).setIdentity();
  hessian.setZero();
}

NdtRegistration::NdtRegistration() = default;

NdtRegistration::~NdtRegistration() = default;

void NdtRegistration::SetThreadCount(int count)
{
  pool_ = WorkerPool(count);
}

void NdtRegistration::setInputTarget(const PointCloudTargetConstPtr& cloud)
{
  pcl::Registration<pcl::PointXYZI, pcl::PointXYZI>::setInputTarget(cloud);
  // PCL's align() would build a k-d tree of the target for every source; the fitness score files its own.
  target_cloud_updated_ = false;
  fitness_points_.reset();
  init();
}

void NdtRegistration::PrepareThreads()
{
  thread_terms_.resize(pool_.size());
}

void NdtRegistration::PrepareSearch()
{
  const PointCloudTargetPtr centroids = target_cells_.getCentroids();
  if (centroids == cubes_built_for_)
    return;
  cubes_built_for_ = centroids;
  // Without the dense index the neighbours come from the grid's k-d tree, as in PCL.
  cubes_.Build(target_cells_, resolution_);
}

int NdtRegistration::BlockCount(std::size_t points) const
{
  if (pool_.size() == 1 || points == 0)
    return 1;
  // Several blocks per thread even out points with more or fewer neighbours.
  return static_cast<int>(std::min<std::size_t>(points, 8 * static_cast<std::size_t>(pool_.size())));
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
  pool_.ForEachItem(count, [&](int block, int worker) { run(block, thread_terms_[worker]); });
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

// The start of updateDerivatives (and of updateHessian) of PCL for one point
// and one cell: the cell's score, and the exponential that weighs its
// gradient and Hessian, which both form alike.
bool NdtRegistration::ExponentialTerm(const Eigen::Vector3d& x_trans, const Eigen::Matrix3d& c_inv, Sums& sums,
                                      double& e_x_cov_x) const
{
  e_x_cov_x = std::exp(-gauss_d2_ * x_trans.dot(c_inv * x_trans) / 2);
  const double score_inc = -gauss_d1_ * e_x_cov_x;
  e_x_cov_x = gauss_d2_ * e_x_cov_x;
  const bool usable = !(e_x_cov_x > 1 || e_x_cov_x < 0 || std::isnan(e_x_cov_x));
  sums.score += usable ? score_inc : 0.0;
  e_x_cov_x *= gauss_d1_;
  return usable;
}

// The rest of updateDerivatives (or, for kHessian, updateHessian) of PCL for
// one point and one usable cell, the same operations in the same order on
// every value that is not zero. What PCL forms again for each (i, j) is formed
// once; the translation columns of the point's Jacobian are unit vectors and
// its Hessian's translation blocks zero, so products with them are read off or
// left out (PCL's differ from them only in the sign of a zero); the Hessian's
// terms are gathered and then added, each entry still by one addition.
void NdtRegistration::AddCell(const Eigen::Vector3d& x_trans, const Eigen::Matrix3d& c_inv, double e_x_cov_x,
                              Terms terms, const PointTerms& point_terms, Sums& sums) const
{
  const Eigen::Matrix<double, 3, 6>& point_jacobian = point_terms.jacobian;
  const Eigen::Matrix<double, 18, 6>& point_hessian = point_terms.hessian;
  const double gauss_d2 = gauss_d2_;

  // Sigma^-1 dT/dp_i and x_trans' Sigma^-1 dT/dp_i; for the translations the
  // first is a column of Sigma^-1 itself, read in place.
  Eigen::Matrix3d cov_dxd_rotation;
  Eigen::Matrix<double, 6, 1> x_cov_dxd;
  for (int i = 0; i < 3; i++)
    x_cov_dxd(i) = x_trans.dot(Eigen::Vector3d(c_inv.col(i)));
  for (int i = 3; i < 6; i++)
  {
    cov_dxd_rotation.col(i - 3) = Eigen::Vector3d(c_inv * point_jacobian.col(i));
    x_cov_dxd(i) = x_trans.dot(Eigen::Vector3d(cov_dxd_rotation.col(i - 3)));
  }
  const auto cov_dxd = [&](int row, int column) {
    return column < 3 ? c_inv(row, column) : cov_dxd_rotation(row, column - 3);
  };
  const auto cov_dxd_column = [&](int column) {
    return column < 3 ? Eigen::Vector3d(c_inv.col(column)) : Eigen::Vector3d(cov_dxd_rotation.col(column - 3));
  };
  if (terms != Terms::kHessian)
    sums.gradient.noalias() += x_cov_dxd * e_x_cov_x;
  if (terms == Terms::kGradient)
    return;

  // x_trans' Sigma^-1 d2T/dp_i dp_j for the rotations: blocks (i, j) and (j, i) hold the same vector.
  double second[3][3];
  for (int i = 3; i < 6; i++)
    for (int j = i; j < 6; j++)
      second[i - 3][j - 3] = second[j - 3][i - 3] = x_trans.dot(c_inv * point_hessian.block<3, 1>(3 * i, j));

  Eigen::Matrix<double, 6, 6> hessian_terms;
  for (int j = 0; j < 6; j++)
    for (int i = 0; i < 6; i++)
    {
      const double first = -gauss_d2 * x_cov_dxd(i) * x_cov_dxd(j);
      const double last = j < 3 ? cov_dxd(j, i) : point_jacobian.col(j).dot(cov_dxd_column(i));
      hessian_terms(i, j) = (i < 3 || j < 3) ? first + last : first + second[i - 3][j - 3] + last;
    }
  sums.hessian.noalias() += e_x_cov_x * hessian_terms;
}

void NdtRegistration::SumBlock(std::size_t first, std::size_t last, const PointCloudSource& trans_cloud, Terms terms,
                               PointTerms& point_terms, Sums& sums, KeptBlock& kept) const
{
  const bool keep = terms == Terms::kGradient;
  if (keep)
  {
    kept.point_cells.assign(last - first, 0);
    kept.cells.clear();
  }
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
      double e_x_cov_x = 0.0;
      if (!ExponentialTerm(x_trans, cell->icov_, sums, e_x_cov_x))
        continue;
      AddCell(x_trans, cell->icov_, e_x_cov_x, terms, point_terms, sums);
      if (keep)
      {
        ++kept.point_cells[idx - first];
        kept.cells.push_back({cell, e_x_cov_x});
      }
    }
  }
}

// computeHessian of PCL at the points the last kGradient pass transformed: the
// same cells in the same order, their exponentials as that pass formed them.
void NdtRegistration::SumKeptHessian(std::size_t first, std::size_t last, const PointCloudSource& trans_cloud,
                                     PointTerms& point_terms, const KeptBlock& kept, Sums& sums) const
{
  const KeptCell* cell = kept.cells.data();
  for (std::size_t idx = first; idx < last; idx++)
  {
    const std::uint32_t cells = kept.point_cells[idx - first];
    if (cells == 0)
      continue;
    const pcl::PointXYZI& x_trans_pt = trans_cloud[idx];
    const Eigen::Vector3d x = (*input_)[idx].getVector3fMap().template cast<double>();
    ComputePointTerms(x, true, point_terms);
    for (const KeptCell* end = cell + cells; cell != end; ++cell)
    {
      const Eigen::Vector3d x_trans = x_trans_pt.getVector3fMap().template cast<double>() - cell->cell->mean_;
      AddCell(x_trans, cell->cell->icov_, cell->e_x_cov_x, Terms::kHessian, point_terms, sums);
    }
  }
}

// transformPointCloud(*input_, trans_cloud, final_transformation_) of PCL,
// with the same per-point arithmetic spread over the threads.
void NdtRegistration::TransformSource(PointCloudSource& trans_cloud)
{
  if (pool_.size() == 1)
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
      if (cloud_in.is_dense ||
          (std::isfinite(cloud_in[i].x) && std::isfinite(cloud_in[i].y) && std::isfinite(cloud_in[i].z)))
        tf.se3(cloud_in[i].data, trans_cloud[i].data);
  });
}

double NdtRegistration::SumDerivatives(Eigen::Matrix<double, 6, 1>& gradient, Eigen::Matrix<double, 6, 6>& hessian,
                                       const PointCloudSource& trans_cloud, Terms terms)
{
  const int blocks = BlockCount(input_->size());
  block_sums_.assign(blocks, Sums());
  kept_blocks_.resize(blocks);
  ForEachBlock(input_->size(), [&](int block, std::size_t first, std::size_t last, PointTerms& point_terms) {
    if (terms == Terms::kHessian)
      SumKeptHessian(first, last, trans_cloud, point_terms, kept_blocks_[block], block_sums_[block]);
    else
      SumBlock(first, last, trans_cloud, terms, point_terms, block_sums_[block], kept_blocks_[block]);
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

  const NdtScoreConstants score_constants = NdtScoreConstantsFor(resolution_, outlier_ratio_);
  gauss_d1_ = score_constants.d1;
  gauss_d2_ = score_constants.d2;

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

  // PCL forms the Hessian at this first trial too; it is needed only where the
  // search stops, so it is formed there, from what the last trial kept.
  computeAngleDerivatives(x_t);
  score = SumDerivatives(score_gradient, hessian, trans_cloud, Terms::kGradient);

  double phi_t = -score;
  double d_phi_t = -(score_gradient.dot(step_dir));
  double psi_t = auxilaryFunction_PsiMT(a_t, phi_t, phi_0, d_phi_0, mu);
  double d_psi_t = auxilaryFunction_dPsiMT(d_phi_t, d_phi_0, mu);

  while (!interval_converged && step_iterations < max_step_iterations && !(psi_t <= 0 && d_phi_t <= -nu * d_phi_0))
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
  SumDerivatives(score_gradient, hessian, trans_cloud, Terms::kHessian);

  return a_t;
}

bool NdtRegistration::SameFitnessSource()
{
  const PointCloudSource& source = *input_;
  const bool same =
      source.size() == fitness_source_.size() && std::equal(source.begin(), source.end(), fitness_source_.begin(),
                                                            [](const pcl::PointXYZI& a, const pcl::PointXYZI& b) {
                                                              return std::memcmp(a.data, b.data, sizeof a.data) == 0;
                                                            });
  if (!same)
  {
    fitness_source_ = source;
    fitness_tracks_.clear();
    return false;
  }
  fitness_tracks_.resize(source.size());
  return true;
}

double NdtRegistration::getFitnessScore(double max_range)
{
  if (!fitness_points_)
  {
    fitness_points_.reset(new NearestPoints(*target_));
    fitness_source_.clear();
  }
  PrepareThreads();
  PointCloudSource input_transformed;
  transformPointCloud(*input_, input_transformed, final_transformation_);

  // The searches run apart; the sum runs in PCL's order.
  std::vector<float> nearest(input_transformed.size());
  const bool tracked = SameFitnessSource();
  ForEachBlock(nearest.size(), [&](int, std::size_t first, std::size_t last, PointTerms&) {
    int index = 0;
    for (std::size_t i = first; i < last; ++i)
      if (tracked)
        fitness_points_->NearestTracked(input_transformed[i], fitness_tracks_[i], index, nearest[i]);
      else
        fitness_points_->NearestSquaredDistance(input_transformed[i], nearest[i]);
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
