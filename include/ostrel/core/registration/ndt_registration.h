#ifndef OSTREL_CORE_REGISTRATION_NDT_REGISTRATION_H
#define OSTREL_CORE_REGISTRATION_NDT_REGISTRATION_H

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <pcl/pcl_config.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/registration/ndt.h>
#include <Eigen/Core>
#include <Eigen/StdVector>

#include "ostrel/core/registration/centroid_cubes.h"
#include "ostrel/core/registration/nearest_points.h"
#include "ostrel/core/registration/worker_pool.h"

// The class below re-states PCL 1.13's NDT iteration, derivatives and grid
// search term by term, so that its answer is PCL's to the bit. Another PCL may
// compute any of them differently: check it against impl/ndt.hpp and
// voxel_grid_covariance.h before widening this range.
#if !(PCL_VERSION_COMPARE(>=, 1, 13, 0) && PCL_VERSION_COMPARE(<, 1, 14, 0))
#error "ostrel::NdtRegistration mirrors the NDT of PCL 1.13; re-check it against this PCL's ndt.hpp"
#endif

namespace ostrel
{
// PCL's NDT with its grid, line search, stopping rule and arithmetic kept,
// giving PCL's transformation, score, likelihood and iteration count: bit for
// bit on one thread, and within rounding (the same for a given thread count)
// on several. What changes is the cost: the grid's neighbours come from
// CentroidCubes, each point's derivatives are summed on as many threads as
// asked, in fixed blocks added in a fixed order, the Hessian (which PCL also
// forms at each line search's first trial) is formed only where the search
// stops, from the cells and exponentials its last trial kept, and the
// target's nearest points, which only the fitness score reads, are filed once
// per target when first needed and searched without an OpenMP region per
// point. One object
// kept with its target registers source after source without building the
// target's grid again.
class NdtRegistration : public pcl::NormalDistributionsTransform<pcl::PointXYZI, pcl::PointXYZI>
{
  typedef pcl::NormalDistributionsTransform<pcl::PointXYZI, pcl::PointXYZI> Base;

public:
  NdtRegistration();
  ~NdtRegistration() override;

  // Threads one registration uses; 0 (or less) means every core.
  void SetThreadCount(int count);
  int thread_count() const { return pool_.size(); }

  void setInputTarget(const PointCloudTargetConstPtr& cloud) override;
  // False when no cell of the target's grid holds enough points to register against.
  bool has_target_cells() { return !target_cells_.getCentroids()->empty(); }

  // Registration::getFitnessScore, with the same sum, its searches spread over
  // the threads. Call it through this class: PCL's own reads a tree not built.
  using Base::getFitnessScore;
  double getFitnessScore(double max_range = std::numeric_limits<double>::max());

protected:
  void computeTransformation(PointCloudSource& output, const Matrix4& guess) override;

private:
  enum class Terms
  {
    kGradient,            // score and gradient, for the line search's trials
    kGradientAndHessian,  // all three
    kHessian,             // only the Hessian, at the cells and exponentials the last kGradient pass kept
  };

  // What a gradient pass leaves for the Hessian at the same transformed
  // points: each usable cell in the order the point met it, and its
  // exponential term, which does not depend on the Hessian.
  struct KeptCell
  {
    const CentroidCubes::Leaf* cell;
    double e_x_cov_x;
  };
  struct KeptBlock
  {
    std::vector<std::uint32_t> point_cells;  // per point of the block: how many of `cells` are its
    std::vector<KeptCell> cells;
  };

  // A thread's own working space: the derivatives of one transformed point by
  // the pose, which PCL keeps in members, and that point's neighbour lists.
  struct PointTerms
  {
    PointTerms();
    Eigen::Matrix<double, 3, 6> jacobian;
    Eigen::Matrix<double, 18, 6> hessian;
    std::vector<CentroidCubes::Candidate> candidates;
    std::vector<const CentroidCubes::Leaf*> neighbours;
    std::vector<float> distances;
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };

  struct Sums
  {
    double score = 0.0;
    Eigen::Matrix<double, 6, 1> gradient = Eigen::Matrix<double, 6, 1>::Zero();
    Eigen::Matrix<double, 6, 6> hessian = Eigen::Matrix<double, 6, 6>::Zero();
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };

  void PrepareSearch();
  void PrepareThreads();
  // Whether the source is the one the fitness score last measured, point for
  // point; if not, it is kept for the next.
  bool SameFitnessSource();
  // Splits points 0..points-1 into BlockCount(points) fixed blocks and runs
  // work(block, first, last, thread's terms) for each, spread over the threads.
  template <typename Work>
  void ForEachBlock(std::size_t points, const Work& work);
  int BlockCount(std::size_t points) const;

  void TransformSource(PointCloudSource& trans_cloud);
  // computeDerivatives (all of `terms`) or computeHessian (kHessian) of PCL.
  double SumDerivatives(Eigen::Matrix<double, 6, 1>& gradient, Eigen::Matrix<double, 6, 6>& hessian,
                        const PointCloudSource& trans_cloud, Terms terms);
  void SumBlock(std::size_t first, std::size_t last, const PointCloudSource& trans_cloud, Terms terms,
                PointTerms& point_terms, Sums& sums, KeptBlock& kept) const;
  void SumKeptHessian(std::size_t first, std::size_t last, const PointCloudSource& trans_cloud, PointTerms& point_terms,
                      const KeptBlock& kept, Sums& sums) const;
  void FindNeighbours(const pcl::PointXYZI& point, PointTerms& point_terms) const;
  void ComputePointTerms(const Eigen::Vector3d& x, bool with_hessian, PointTerms& point_terms) const;
  // Adds the cell's score and gives its exponential term, false where PCL skips the cell.
  bool ExponentialTerm(const Eigen::Vector3d& x_trans, const Eigen::Matrix3d& c_inv, Sums& sums,
                       double& e_x_cov_x) const;
  void AddCell(const Eigen::Vector3d& x_trans, const Eigen::Matrix3d& c_inv, double e_x_cov_x, Terms terms,
               const PointTerms& point_terms, Sums& sums) const;

  double StepLength(const Eigen::Matrix<double, 6, 1>& x, Eigen::Matrix<double, 6, 1>& step_dir, double step_init,
                    double step_max, double step_min, double& score, Eigen::Matrix<double, 6, 1>& score_gradient,
                    Eigen::Matrix<double, 6, 6>& hessian, PointCloudSource& trans_cloud);

  WorkerPool pool_{1};
  std::vector<PointTerms, Eigen::aligned_allocator<PointTerms>> thread_terms_;
  std::vector<Sums, Eigen::aligned_allocator<Sums>> block_sums_;
  std::vector<KeptBlock> kept_blocks_;

  CentroidCubes cubes_;
  PointCloudTargetPtr cubes_built_for_;  // the grid's centroid cloud the cubes were filed from

  std::unique_ptr<NearestPoints> fitness_points_;  // the target's, filed when first needed
  // The source the fitness score last measured, and what each of its points'
  // searches left for the next: a schedule measures one pair again and again
  // at poses a few millimetres apart. Kept only for a source seen twice running.
  PointCloudSource fitness_source_;
  std::vector<NearestPoints::Track> fitness_tracks_;

public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
}  // namespace ostrel

#endif  // OSTREL_CORE_REGISTRATION_NDT_REGISTRATION_H
