#ifndef OSTREL_CORE_RIG_RIG_H
#define OSTREL_CORE_RIG_RIG_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "ostrel/core/estimate_quality.h"
#include "ostrel/core/refinement/refinement.h"
#include "ostrel/core/registration/registration.h"
#include "ostrel/core/result/result_file.h"

namespace ostrel
{
// A rig of several LiDARs: sensor 0 is the parent, sensors 1..n the children.
// An edge is one pairwise calibration between two of them: `T_from_to` maps
// points of sensor `to` into sensor `from`, as T_parent_child does.
typedef Eigen::Matrix<double, 6, 6> RigCovariance;
struct RigEdge
{
  int from = 0;
  int to = 0;
  Eigen::Matrix4f T_from_to = Eigen::Matrix4f::Identity();
  // 1 sigma of a step of T_from_to (a turn about `from`'s axes at `to`'s origin, then a move; rad, m), as
  // Refinement::covariance, and what the surfaces alone pin of it (Refinement::scene_covariance).
  RigCovariance covariance = RigCovariance::Identity();
  RigCovariance scene_covariance = RigCovariance::Identity();
  // Its own scene pins it on every axis: only such an edge can tell a loop's
  // registrations apart, while any edge adds what it holds to the joint solve.
  bool pinned = true;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
typedef std::vector<RigEdge, Eigen::aligned_allocator<RigEdge>> RigEdges;
typedef std::vector<Eigen::Matrix4f, Eigen::aligned_allocator<Eigen::Matrix4f>> RigPoses;
typedef std::vector<RigCovariance, Eigen::aligned_allocator<RigCovariance>> RigCovariances;

// The edge of a finished calibration: its refinement's covariance, holding
// nothing along an axis its scene leaves free, or where it did not settle,
// its spread's and what a registration may be off beyond it (0.3 cm,
// 0.05 deg), per axis.
RigEdge EdgeOf(int from, int to, const CalibrationResult& result);

// Two children are registered to each other only where each observes at
// least this share of the other's points (placed by the children's own
// results, within kObservedReach of one of its points): a front corner and
// the opposite rear one share the road far off and little else.
constexpr double kEdgeOverlapShare = 0.15;
constexpr double kObservedReach = 0.5;

// The share of `seen`'s points (moved by T_observer_seen) that lie within
// kObservedReach of a point of `observer`.
double ObservedShare(const Cloud::ConstPtr& observer, const Cloud::ConstPtr& seen,
                     const Eigen::Matrix4f& T_observer_seen);

// Where a child's edges to other children start from, in the parent frame: its
// calibration, but along a parent axis its own scene leaves free where `guess`
// (the mounting the user gave) puts it. Along such an axis the schedule and
// the refinement drift with nothing to hold them (metres, down a hall), while
// the guess is as close as it was given.
Eigen::Matrix4f EdgeStart(const CalibrationResult& result, const std::optional<Eigen::Matrix4f>& guess);

// What registering child b to child a showed: the share of each one's points
// the other observes, placed by T_a_b (where the children's own calibrations
// put them), and, where both reach kEdgeOverlapShare, the edge refined from
// there as a child's mean is, on surfaces that do not lie along one ring
// (two sparse sensors: SurfaceKind::kPlanesOnly), and again the other way
// round: its answer is the pose both agree on, its bounds those of b on a.
// With two `threads` or more the two ways run side by side.
struct NeighbourRegistration
{
  double a_sees = 0.0;
  double b_sees = 0.0;
  std::optional<Refinement> refinement;
  // It settled: the joint solve takes what it holds, with its covariance.
  bool usable() const { return refinement && refinement->converged; }
  RigEdge EdgeOf(int from, int to) const;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
NeighbourRegistration RegisterNeighbour(const Cloud::ConstPtr& a, const Cloud::ConstPtr& b,
                                        const Eigen::Matrix4f& T_a_b, double voxel_size, int threads = 1);
// The same where the rig stood in several scenes, `a[i]` and `b[i]` the two children's clouds in scene i:
// each share is the mean of the scenes', and the edge is refined on all the scenes together.
NeighbourRegistration RegisterNeighbourInScenes(const std::vector<Cloud::ConstPtr>& a,
                                                const std::vector<Cloud::ConstPtr>& b, const Eigen::Matrix4f& T_a_b,
                                                double voxel_size, int threads = 1);

// How far parent -> a -> b -> parent misses the identity, and how far its three
// registrations' bounds together allow it to miss in the direction it does.
struct RigLoop
{
  int a = 0;
  int b = 0;
  double translation_cm = 0.0;
  double rotation_deg = 0.0;
  double allowed_cm = 0.0;
  double allowed_deg = 0.0;
  bool closes() const { return translation_cm <= allowed_cm && rotation_deg <= allowed_deg; }
};

// Every loop through the parent that the edges form: one per pinned edge
// between two children that both have a pinned edge from the parent (an edge
// its scene leaves free would let a wrong child's loop close along what it
// does not hold). Computed from the edges as registered, before any joint solve.
std::vector<RigLoop> CloseLoops(const RigEdges& edges);

// The children (numbers 1..n) that are in two loops or more, none of which
// closes: their edges disagree with each other beyond what their bounds
// explain, and the child's own registration is what those loops share. A
// child in one open loop is not among them: any of its three registrations
// may be the wrong one.
std::vector<int> ChildrenLoopsReject(const std::vector<RigLoop>& loops);

// The edges without those between children where either is `rejected` (numbers
// 1..n): a child its loops fail would pull its neighbours' joint poses off.
// Every edge from the parent stays.
RigEdges WithoutTheRejected(const RigEdges& edges, const std::vector<int>& rejected);

// The children's poses in the parent frame (index i - 1 for child i) that
// agree best with every edge, the parent held fixed, each edge weighted by its
// full covariance; and how sure the rig as a whole is of each, in the step of
// Refinement::covariance: from every edge's covariance, and from what the
// surfaces alone pin. Starts from the edges from the parent, which every child must have.
struct RigSolution
{
  RigPoses poses;
  RigCovariances covariance;
  RigCovariances scene_covariance;
};
RigSolution SolveRig(int children, const RigEdges& edges);

// What the rig as a whole says of child `child`'s calibration `result`: where
// its own scene leaves an axis free that the joint solve pins, the answer
// becomes the joint pose ("pinned by the rig through ..."); where the two
// disagree beyond their bounds together, it fails. Only children with an edge
// to another child are judged so.
void JudgeByRig(int child, const RigSolution& solution, const RigEdges& edges, const std::vector<std::string>& frames,
                CalibrationResult& result);

// How far a child's calibration against the parent and its pose in the joint solve lie apart.
struct RigDisagreement
{
  double translation_cm = 0.0;
  double rotation_deg = 0.0;
};

// What the open loops blame beyond ChildrenLoopsReject, where the rest of the rig can tell which of a
// loop's three registrations is the wrong one. For each open loop through no child its loops fail: the
// joint solve of every other edge (the two children each held loosely where its edge from the parent puts
// it, so that what the other edges leave free stays there) predicts each of the three, and each is compared
// with its prediction (their covariances together, chi-square of 6 degrees at 95 %). A partner whose other
// loops close is vindicated so; an edge its scene does not pin counts along what it holds. Exactly one
// beyond its prediction is the wrong one:
// - a child's edge from the parent: the child fails (`singled`);
// - the edge between the two: it leaves the joint solve and fails nobody (`edges`).
// None or two or more beyond, or a child of the loop with no other edge: nobody is blamed, and the loop
// is only listed open.
struct RigBlame
{
  struct Singled
  {
    int child = 0;
    int partner = 0;
    std::vector<int> witnesses;  // the children whose edges to it took the rest of the rig's side
    RigDisagreement apart;       // from its calibration against the parent to where the rest puts it
  };
  std::vector<int> by_loops;  // ChildrenLoopsReject
  std::vector<Singled> singled;
  std::vector<std::pair<int, int>> edges;  // child-child edges, as (from, to)
  // Every child failed, sorted.
  std::vector<int> rejected() const;
};
RigBlame BlameOpenLoops(const std::vector<RigLoop>& loops, const RigEdges& edges);

// The edges the joint solve takes: without the blamed edges, and as WithoutTheRejected leaves them.
RigEdges WithoutTheBlamed(const RigEdges& edges, const RigBlame& blame);

// The whole judgement of a rig from its edges (the parent's to each child, then the children's): its loops,
// what they blame, each failed child's verdict with its reason, the joint solve of what is left and each
// other child judged by it (JudgeByRig). `results` holds child i at index i - 1.
struct RigJudgement
{
  std::vector<RigLoop> loops;
  RigBlame blame;
  RigEdges solved;
  RigSolution solution;
};
RigJudgement JudgeRig(const RigEdges& edges, const std::vector<std::string>& frames,
                      std::vector<CalibrationResult>& results);

// A child failed by its loops: `reason` first, then what its alignment with
// the parent alone showed, so that nothing it rests on is lost; of a child
// the rig had pinned (`pinned_by_the_rig`), what it would pass on but for
// `reason`.
void FailByLoops(Verdict& verdict, const std::string& reason, bool pinned_by_the_rig = false);

// The saved result of a rig, as YAML: `children:`, each child's single-child
// result (as FormatResult writes it) with its pose from the joint solve, then
// `loops:` with the frames round each loop and how far it misses.
std::string FormatRigResult(const std::vector<CalibrationResult>& children, const RigPoses& joint,
                            const std::vector<RigLoop>& loops);
}  // namespace ostrel

#endif  // OSTREL_CORE_RIG_RIG_H
