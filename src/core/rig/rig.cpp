#include "ostrel/core/rig/rig.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "ostrel/core/bounds.h"
#include "ostrel/core/pose.h"
#include "ostrel/core/refinement/refinement.h"
#include "ostrel/core/registration/nearest_points.h"
#include "ostrel/core/registration/occupied_cubes.h"
#include "ostrel/core/registration/worker_pool.h"
#include "ostrel/core/rig/describe_rig.h"

namespace ostrel
{
namespace
{
typedef Eigen::Matrix<double, 6, 1> Vector6d;
typedef Eigen::Isometry3d Pose3;
typedef std::vector<Pose3, Eigen::aligned_allocator<Pose3>> Poses3;

// What a child's registration on the dense parent may be off beyond its spread
// (1 sigma per axis), where no refinement gave its covariance: the simulated
// children ended within about 0.5 cm and 0.07 deg of the truth.
constexpr double kUnrefinedBiasCm = 0.3;
constexpr double kUnrefinedBiasDeg = 0.05;
// 95 % of a three-dimensional normal error's length lies within this many
// standard deviations of it (the chi-square quantile of 3 degrees, 7.81, its root).
constexpr double kLength95 = 2.795;
// 95 % of chi-square with 6 degrees of freedom: two estimates of one pose disagree beyond this.
constexpr double kChiSquare95Of6 = 12.59;
// How loosely a child the rig judges without its edge from the parent is held where that edge puts it.
constexpr double kLooselyCm = 10.0;
constexpr double kLooselyDeg = 1.0;
// A direction the covariance holds nothing of: as if known to a kilometre.
constexpr double kUnknownVariance = 1e6;

const RigEdge* FindEdge(const RigEdges& edges, int from, int to)
{
  for (const RigEdge& edge : edges)
    if (edge.from == from && edge.to == to)
      return &edge;
  return nullptr;
}

Pose3 ToPose3(const Eigen::Matrix4f& transform)
{
  Pose3 pose = Pose3::Identity();
  pose.linear() = NearestRotation(transform);
  pose.translation() = transform.block<3, 1>(0, 3).cast<double>();
  return pose;
}

// The step (turn about the parent's axes at the child's origin, then move) from `from` to `to`.
Vector6d StepBetween(const Pose3& from, const Pose3& to)
{
  const Eigen::AngleAxisd turn(to.linear() * from.linear().transpose());
  Vector6d step;
  step << turn.angle() * turn.axis(), to.translation() - from.translation();
  return step;
}

Pose3 Stepped(const Pose3& pose, const Vector6d& step)
{
  Pose3 moved = pose;
  const double angle = step.head<3>().norm();
  if (angle > 0.0)
    moved.linear() = Eigen::AngleAxisd(angle, step.head<3>() / angle).toRotationMatrix() * pose.linear();
  moved.translation() += step.tail<3>();
  return moved;
}

// A covariance with every direction usable: infinite or missing entries become
// a direction known to nothing, and none is perfectly known.
RigCovariance Usable(const RigCovariance& covariance)
{
  RigCovariance usable = covariance;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j)
      if (!std::isfinite(usable(i, j)))
        usable(i, j) = i == j ? kUnknownVariance : 0.0;
  usable.diagonal().array() += 1e-12;
  return usable;
}

// The square root of an edge's information: a residual step times it is in standard deviations.
RigCovariance Whitening(const RigCovariance& covariance)
{
  const Eigen::LLT<RigCovariance> root(Usable(covariance));
  return root.matrixL().solve(RigCovariance::Identity());
}

// The numeric derivative of `step_of(pose stepped by δ)` by δ, at δ = 0.
template <typename StepOf>
RigCovariance StepDerivative(const Pose3& pose, const StepOf& step_of)
{
  constexpr double kNudge = 1e-7;
  const Vector6d at = step_of(pose);
  RigCovariance derivative;
  for (int k = 0; k < 6; ++k)
  {
    Vector6d nudge = Vector6d::Zero();
    nudge(k) = kNudge;
    derivative.col(k) = (step_of(Stepped(pose, nudge)) - at) / kNudge;
  }
  return derivative;
}

// The 95 % bound of an error along `direction` (none: the widest direction) of a 3 x 3 covariance.
double LengthBound95(const Eigen::Matrix3d& covariance, const Eigen::Vector3d& direction)
{
  if (direction.norm() > 1e-12)
  {
    const Eigen::Vector3d unit = direction.normalized();
    return kLength95 * std::sqrt(unit.dot(covariance * unit));
  }
  return kLength95 * std::sqrt(Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(covariance).eigenvalues().maxCoeff());
}

// Sensor `index`'s pose in the parent frame: the parent is fixed at the identity.
Pose3 PoseOfSensor(const Poses3& children, int index)
{
  return index == 0 ? Pose3::Identity() : children[index - 1];
}

// An edge's step from what it measured to what `poses` predict, and its derivative by every child's step.
struct EdgeTerm
{
  Vector6d residual;
  Eigen::MatrixXd jacobian;  // 6 x (6 per child)
};

EdgeTerm TermOf(const Poses3& poses, const RigEdge& edge)
{
  const Pose3 measured = ToPose3(edge.T_from_to);
  const auto predicted = [&](const Poses3& at) {
    return StepBetween(measured, PoseOfSensor(at, edge.from).inverse() * PoseOfSensor(at, edge.to));
  };
  EdgeTerm term;
  term.residual = predicted(poses);
  term.jacobian = Eigen::MatrixXd::Zero(6, 6 * static_cast<int>(poses.size()));
  for (int end : {edge.from, edge.to})
    if (end != 0)
      term.jacobian.middleCols<6>(6 * (end - 1)) = StepDerivative(poses[end - 1], [&](const Pose3& moved) {
        Poses3 at = poses;
        at[end - 1] = moved;
        return predicted(at);
      });
  return term;
}

// The information of the children's poses from every edge weighted by `covariance_of`, and its pull
// (J^T r, whitened) towards where the edges agree.
template <typename CovarianceOf>
Eigen::MatrixXd InformationOf(const Poses3& poses, const RigEdges& edges, const CovarianceOf& covariance_of,
                              Eigen::VectorXd* pull = nullptr)
{
  const int unknowns = 6 * static_cast<int>(poses.size());
  Eigen::MatrixXd information = Eigen::MatrixXd::Zero(unknowns, unknowns);
  if (pull != nullptr)
    *pull = Eigen::VectorXd::Zero(unknowns);
  for (const RigEdge& edge : edges)
  {
    const RigCovariance whitening = Whitening(covariance_of(edge));
    const EdgeTerm term = TermOf(poses, edge);
    const Eigen::MatrixXd jacobian = whitening * term.jacobian;
    information += jacobian.transpose() * jacobian;
    if (pull != nullptr)
      *pull += jacobian.transpose() * (whitening * term.residual);
  }
  return information;
}

// The children's poses' joint covariance, from their information.
Eigen::MatrixXd JointCovariance(const Eigen::MatrixXd& information)
{
  return information.ldlt().solve(Eigen::MatrixXd::Identity(information.rows(), information.cols()));
}

// How far a step [rotation; translation] between two estimates lies against their covariances added:
// chi-square of 6 degrees, in cm and in degrees.
struct Disagreement
{
  double chi_square = 0.0;
  double cm = 0.0;
  double deg = 0.0;
  bool beyond() const { return chi_square > kChiSquare95Of6; }
};

Disagreement DisagreementOf(const Vector6d& apart, const RigCovariance& together)
{
  Disagreement disagreement;
  disagreement.chi_square = apart.dot(together.ldlt().solve(apart));
  disagreement.cm = 100.0 * apart.tail<3>().norm();
  disagreement.deg = apart.head<3>().norm() / kDeg;
  return disagreement;
}

RigCovariances CovariancesOf(const Eigen::MatrixXd& information)
{
  const Eigen::MatrixXd covariance = JointCovariance(information);
  RigCovariances each;
  for (int child = 0; 6 * child < covariance.rows(); ++child)
    each.push_back(covariance.block<6, 6>(6 * child, 6 * child));
  return each;
}
// The pose between two sensors that agrees best with the registration of each on the other (`forth` of b
// on a's surfaces, `back` of a on b's), each weighted by its covariance. Both rest on the same points, so
// the covariance stays that of one of them.
Eigen::Matrix4f BothWays(const Refinement& forth, const Refinement& back)
{
  const Pose3 forth_pose = ToPose3(forth.T_parent_child);
  const Pose3 back_pose = ToPose3(back.T_parent_child);
  const RigCovariance carried =
      StepDerivative(back_pose, [&](const Pose3& moved) { return StepBetween(forth_pose, moved.inverse()); });
  const RigCovariance forth_information = Usable(forth.covariance).inverse();
  const RigCovariance back_information = Usable(carried * Usable(back.covariance) * carried.transpose()).inverse();
  const Vector6d apart = StepBetween(forth_pose, back_pose.inverse());
  const Vector6d step = (forth_information + back_information).ldlt().solve(back_information * apart);
  return Stepped(forth_pose, step).matrix().cast<float>();
}

// A covariance that holds nothing along what `refinement`'s scene leaves free: along such an axis a
// registration drifts by metres (a near-field corner's down a hall) while its covariance claims centimetres.
RigCovariance FreedAlongTheUnpinned(const RigCovariance& covariance, const Refinement& refinement)
{
  RigCovariance freed = covariance;
  for (int axis = 0; axis < 6; ++axis)
  {
    if (refinement.pinned(axis))
      continue;
    const int step = axis >= kAboutX ? axis - kAboutX : 3 + axis;  // a step turns first, then moves
    freed.row(step).setZero();
    freed.col(step).setZero();
    freed(step, step) = kUnknownVariance;
  }
  return freed;
}
}  // namespace

RigEdge EdgeOf(int from, int to, const CalibrationResult& result)
{
  RigEdge edge;
  edge.from = from;
  edge.to = to;
  edge.T_from_to = result.T_parent_child;
  if (result.refinement && result.refinement->converged)
  {
    edge.covariance = FreedAlongTheUnpinned(result.refinement->covariance, *result.refinement);
    edge.scene_covariance = FreedAlongTheUnpinned(result.refinement->scene_covariance, *result.refinement);
    edge.pinned = result.refinement->pinned_whole();
    return edge;
  }
  edge.covariance.setZero();
  const double turn_sigma = std::hypot(result.spread.rotation_rms_deg / std::sqrt(3.0), kUnrefinedBiasDeg) * kDeg;
  for (int axis = 0; axis < 3; ++axis)
  {
    edge.covariance(axis, axis) = turn_sigma * turn_sigma;
    edge.covariance(3 + axis, 3 + axis) =
        std::pow(std::hypot(result.spread.translation_stddev_cm(axis), kUnrefinedBiasCm) / 100.0, 2);
  }
  edge.scene_covariance = edge.covariance;
  return edge;
}

Eigen::Matrix4f EdgeStart(const CalibrationResult& result, const std::optional<Eigen::Matrix4f>& guess)
{
  Eigen::Matrix4f start = result.T_parent_child;
  if (!guess || !result.refinement || !result.refinement->converged)
    return start;
  for (int axis = kAlongX; axis <= kAlongZ; ++axis)
    if (!result.refinement->pinned(axis))
      start(axis, 3) = (*guess)(axis, 3);
  return start;
}

double ObservedShare(const Cloud::ConstPtr& observer, const Cloud::ConstPtr& seen,
                     const Eigen::Matrix4f& T_observer_seen)
{
  const Cloud::Ptr usable_observer = UsablePoints(*observer);
  const Cloud::Ptr usable_seen = UsablePoints(*seen);
  if (usable_observer->empty() || usable_seen->empty())
    return 0.0;
  const NearestPoints tree(*usable_observer);
  const OccupiedCubes occupied(*usable_observer, kObservedReach);
  float squared = 0.0f;
  std::size_t observed = 0;
  for (const Point& point : *usable_seen)
  {
    Point moved = point;
    moved.getVector4fMap() = T_observer_seen * point.getVector4fMap();
    if (occupied.MayHoldWithin(moved, kObservedReach) && tree.NearestSquaredDistance(moved, squared) &&
        squared <= kObservedReach * kObservedReach)
      ++observed;
  }
  return static_cast<double>(observed) / static_cast<double>(usable_seen->size());
}

NeighbourRegistration RegisterNeighbour(const Cloud::ConstPtr& a, const Cloud::ConstPtr& b,
                                        const Eigen::Matrix4f& T_a_b, double voxel_size, int threads)
{
  return RegisterNeighbourInScenes({a}, {b}, T_a_b, voxel_size, threads);
}

NeighbourRegistration RegisterNeighbourInScenes(const std::vector<Cloud::ConstPtr>& a,
                                                const std::vector<Cloud::ConstPtr>& b, const Eigen::Matrix4f& T_a_b,
                                                double voxel_size, int threads)
{
  NeighbourRegistration registration;
  const Eigen::Matrix4f T_b_a = T_a_b.inverse();
  for (std::size_t scene = 0; scene < a.size(); ++scene)
  {
    registration.a_sees += ObservedShare(a[scene], b[scene], T_a_b) / static_cast<double>(a.size());
    registration.b_sees += ObservedShare(b[scene], a[scene], T_b_a) / static_cast<double>(a.size());
  }
  if (std::min(registration.a_sees, registration.b_sees) < kEdgeOverlapShare)
    return registration;
  // Registered the other way round as well: on the simulated car each way alone left loops open by up
  // to 1.4 cm and 0.12 deg, the two together within 0.55 cm and 0.09 deg. The two ways run side by side
  // with two threads or more.
  Refinement there;
  Refinement back;
  WorkerPool(std::min(threads, 2)).ForEachItem(2, [&](int way, int) {
    if (way == 0)
      there = RefineScenePairs(a, b, T_a_b, voxel_size, SurfaceKind::kPlanesOnly);
    else
      back = RefineScenePairs(b, a, T_b_a, voxel_size, SurfaceKind::kPlanesOnly);
  });
  registration.refinement = there;
  if (registration.refinement->converged && back.converged)
    registration.refinement->T_parent_child = BothWays(*registration.refinement, back);
  return registration;
}

RigEdge NeighbourRegistration::EdgeOf(int from, int to) const
{
  CalibrationResult between;
  between.T_parent_child = refinement->T_parent_child;
  between.refinement = refinement;
  return ostrel::EdgeOf(from, to, between);
}

std::vector<RigLoop> CloseLoops(const RigEdges& edges)
{
  std::vector<RigLoop> loops;
  for (const RigEdge& between : edges)
  {
    if (between.from == 0 || between.to == 0 || !between.pinned)
      continue;
    const RigEdge* to_a = FindEdge(edges, 0, between.from);
    const RigEdge* to_b = FindEdge(edges, 0, between.to);
    if (to_a == nullptr || to_b == nullptr || !to_a->pinned || !to_b->pinned)
      continue;
    // parent -> a -> b -> parent: the identity when the three registrations agree.
    const RigEdge* along[] = {to_a, &between, to_b};
    const auto round_with = [&](int moved, const Pose3& pose) {
      Pose3 legs[3];
      for (int leg = 0; leg < 3; ++leg)
        legs[leg] = leg == moved ? pose : ToPose3(along[leg]->T_from_to);
      return Pose3(legs[0] * legs[1] * legs[2].inverse());
    };
    const Vector6d miss = StepBetween(Pose3::Identity(), round_with(-1, Pose3::Identity()));
    // Each registration's covariance carried to the round's step, the three added as independent.
    RigCovariance covariance = RigCovariance::Zero();
    for (int leg = 0; leg < 3; ++leg)
    {
      const RigCovariance derivative = StepDerivative(ToPose3(along[leg]->T_from_to), [&](const Pose3& pose) {
        return StepBetween(Pose3::Identity(), round_with(leg, pose));
      });
      covariance += derivative * Usable(along[leg]->covariance) * derivative.transpose();
    }
    RigLoop loop;
    loop.a = between.from;
    loop.b = between.to;
    loop.translation_cm = 100.0 * miss.tail<3>().norm();
    loop.rotation_deg = miss.head<3>().norm() / kDeg;
    loop.allowed_cm = 100.0 * LengthBound95(covariance.bottomRightCorner<3, 3>(), miss.tail<3>());
    loop.allowed_deg = LengthBound95(covariance.topLeftCorner<3, 3>(), miss.head<3>()) / kDeg;
    loops.push_back(loop);
  }
  return loops;
}

std::vector<int> ChildrenLoopsReject(const std::vector<RigLoop>& loops)
{
  std::vector<int> children;
  for (const RigLoop& loop : loops)
    for (int child : {loop.a, loop.b})
      if (std::find(children.begin(), children.end(), child) == children.end())
        children.push_back(child);
  std::vector<int> rejected;
  for (int child : children)
  {
    const auto through = [&](const RigLoop& loop) { return loop.a == child || loop.b == child; };
    const auto closes_through = [&](const RigLoop& loop) { return through(loop) && loop.closes(); };
    // One open loop implicates its three registrations alike: only a second one points at the child.
    if (std::count_if(loops.begin(), loops.end(), through) >= 2 &&
        std::none_of(loops.begin(), loops.end(), closes_through))
      rejected.push_back(child);
  }
  std::sort(rejected.begin(), rejected.end());
  return rejected;
}

RigEdges WithoutTheRejected(const RigEdges& edges, const std::vector<int>& rejected)
{
  const auto is_rejected = [&](int child) {
    return std::find(rejected.begin(), rejected.end(), child) != rejected.end();
  };
  RigEdges kept;
  for (const RigEdge& edge : edges)
    if (edge.from == 0 || (!is_rejected(edge.from) && !is_rejected(edge.to)))
      kept.push_back(edge);
  return kept;
}

namespace
{
RigCovariance FullCovariance(const RigEdge& edge)
{
  return edge.covariance;
}

// Where each child starts: its edge from the parent, which every child must have.
Poses3 StartPoses(int children, const RigEdges& edges)
{
  Poses3 poses;
  for (int child = 1; child <= children; ++child)
  {
    const RigEdge* from_parent = FindEdge(edges, 0, child);
    poses.push_back(from_parent ? ToPose3(from_parent->T_from_to) : Pose3::Identity());
  }
  return poses;
}

// The poses, from `poses`, that agree best with `edges`.
Poses3 Solved(Poses3 poses, const RigEdges& edges)
{
  // Gauss-Newton: a rig has a handful of sensors, and from the pairwise poses a few steps settle it.
  for (int iteration = 0; iteration < 20; ++iteration)
  {
    Eigen::VectorXd pull;
    const Eigen::MatrixXd information = InformationOf(poses, edges, FullCovariance, &pull);
    const Eigen::VectorXd update = information.ldlt().solve(-pull);
    for (std::size_t child = 0; child < poses.size(); ++child)
      poses[child] = Stepped(poses[child], update.segment<6>(6 * static_cast<int>(child)));
    if (!update.allFinite() || update.lpNorm<Eigen::Infinity>() < 1e-10)
      break;
  }
  return poses;
}
}  // namespace

RigSolution SolveRig(int children, const RigEdges& edges)
{
  const Poses3 poses = Solved(StartPoses(children, edges), edges);
  RigSolution solution;
  for (const Pose3& pose : poses)
    solution.poses.push_back(pose.matrix().cast<float>());
  solution.covariance = CovariancesOf(InformationOf(poses, edges, FullCovariance));
  solution.scene_covariance =
      CovariancesOf(InformationOf(poses, edges, [](const RigEdge& edge) { return edge.scene_covariance; }));
  return solution;
}

namespace
{
// The children that share an edge with `child`, in the order of the edges.
std::vector<int> NeighboursOf(int child, const RigEdges& edges)
{
  std::vector<int> neighbours;
  for (const RigEdge& edge : edges)
    if (edge.from != 0 && (edge.from == child || edge.to == child))
      neighbours.push_back(edge.from == child ? edge.to : edge.from);
  return neighbours;
}
}  // namespace

void JudgeByRig(int child, const RigSolution& solution, const RigEdges& edges, const std::vector<std::string>& frames,
                CalibrationResult& result)
{
  const std::vector<int> neighbours = NeighboursOf(child, edges);
  if (neighbours.empty() || !result.refinement || !result.refinement->converged)
    return;
  const Eigen::Matrix4f& joint = solution.poses[child - 1];
  const Eigen::Matrix4f pairwise = result.T_parent_child;
  const RigEdge* from_parent = FindEdge(edges, 0, child);
  const RigCovariance pairwise_covariance = from_parent ? from_parent->covariance : result.refinement->covariance;
  Verdict& verdict = result.verdict;
  const Refinement by_rig =
      WithCovariance(*result.refinement, joint, solution.covariance[child - 1], solution.scene_covariance[child - 1]);
  const bool pinned_by_the_rig = !verdict.pass && !verdict.reasons_if_pinned.empty() && by_rig.pinned_whole();
  if (pinned_by_the_rig)
  {
    verdict.pass = true;
    verdict.reasons = {DescribePinnedByRig(NeighbourNames(neighbours, frames), verdict.reasons.front(), by_rig)};
    verdict.reasons.insert(verdict.reasons.end(), verdict.reasons_if_pinned.begin(), verdict.reasons_if_pinned.end());
    verdict.reasons_if_pinned.clear();
    verdict.advice.clear();
    result.T_parent_child = joint;
    result.refinement = by_rig;
  }
  if (!verdict.pass)
    return;
  // The joint answer rests on the pairwise one as well: the two together are surer than apart, so the
  // test against their covariances added is a loose one.
  const Disagreement apart = DisagreementOf(StepBetween(ToPose3(pairwise), ToPose3(joint)),
                                            Usable(pairwise_covariance) + Usable(solution.covariance[child - 1]));
  if (!apart.beyond())
    return;
  FailByLoops(verdict, DescribeRigDisagreement(NeighbourNames(neighbours, frames), {apart.cm, apart.deg}),
              pinned_by_the_rig);
}

void FailByLoops(Verdict& verdict, const std::string& reason, bool pinned_by_the_rig)
{
  std::vector<std::string> reasons{reason};
  if (verdict.pass)
    for (const std::string& alone : verdict.reasons)
      reasons.push_back(pinned_by_the_rig ? DescribePassButForTheRig(alone) : DescribePassAgainstTheParent(alone));
  else
    reasons.insert(reasons.end(), verdict.reasons.begin(), verdict.reasons.end());
  verdict.pass = false;
  verdict.reasons = reasons;
  if (verdict.advice.empty())
    verdict.advice = LoopAdvice();
}

namespace
{
// How far an edge's measurement lies from what the other edges' joint poses predict of it.
Disagreement DisagreementOf(const RigEdge& edge, const Poses3& poses, const Eigen::MatrixXd& covariance)
{
  const EdgeTerm term = TermOf(poses, edge);
  const RigCovariance predicted = term.jacobian * covariance * term.jacobian.transpose();
  return DisagreementOf(term.residual, Usable(edge.covariance) + predicted);
}

RigEdges WithoutEdges(const RigEdges& edges, const std::vector<std::pair<int, int>>& left_out)
{
  RigEdges kept;
  for (const RigEdge& edge : edges)
    if (std::find(left_out.begin(), left_out.end(), std::pair<int, int>{edge.from, edge.to}) == left_out.end())
      kept.push_back(edge);
  return kept;
}

// Held where `from_parent` puts the child, as if known to 10 cm and 1 deg: twenty times looser than a
// pinned child, it moves little of what the rest of the rig pins of it, and what the rest leaves free does
// not drift off (held to a metre, a child drifted 4 cm along its free axes).
RigEdge Loosely(const RigEdge& from_parent)
{
  RigEdge loosely = from_parent;
  loosely.covariance.setZero();
  loosely.covariance.diagonal() << Eigen::Vector3d::Constant(std::pow(kLooselyDeg * kDeg, 2)),
      Eigen::Vector3d::Constant(std::pow(kLooselyCm / 100.0, 2));
  return loosely;
}

// An open loop's three registrations (a's edge from the parent, the edge a - b, b's edge from the parent),
// and how far each lies from what the rest of the rig predicts of it: the joint solve without all three,
// each child held loosely where its edge from the parent puts it. None where a child has no other edge.
struct LoopSuspects
{
  const RigEdge* registration[3];
  Disagreement apart[3];
  RigEdges rest;
};

std::optional<LoopSuspects> SuspectsOf(const RigLoop& loop, const RigEdges& edges, const Poses3& start)
{
  LoopSuspects suspects{
      {FindEdge(edges, 0, loop.a), FindEdge(edges, loop.a, loop.b), FindEdge(edges, 0, loop.b)}, {}, {}};
  if (std::find(std::begin(suspects.registration), std::end(suspects.registration), nullptr) !=
      std::end(suspects.registration))
    return std::nullopt;
  suspects.rest = WithoutEdges(edges, {{0, loop.a}, {loop.a, loop.b}, {0, loop.b}});
  if (NeighboursOf(loop.a, suspects.rest).empty() || NeighboursOf(loop.b, suspects.rest).empty())
    return std::nullopt;
  RigEdges held = suspects.rest;
  held.push_back(Loosely(*suspects.registration[0]));
  held.push_back(Loosely(*suspects.registration[2]));
  const Poses3 poses = Solved(start, held);
  const Eigen::MatrixXd covariance = JointCovariance(InformationOf(poses, held, FullCovariance));
  if (!covariance.allFinite())
    return std::nullopt;
  for (int i = 0; i < 3; ++i)
    suspects.apart[i] = DisagreementOf(*suspects.registration[i], poses, covariance);
  return suspects;
}
}  // namespace

std::vector<int> RigBlame::rejected() const
{
  std::vector<int> children = by_loops;
  for (const Singled& one : singled)
    children.push_back(one.child);
  std::sort(children.begin(), children.end());
  return children;
}

RigBlame BlameOpenLoops(const std::vector<RigLoop>& loops, const RigEdges& edges)
{
  RigBlame blame;
  blame.by_loops = ChildrenLoopsReject(loops);
  const auto by_loops = [&](int child) {
    return std::find(blame.by_loops.begin(), blame.by_loops.end(), child) != blame.by_loops.end();
  };
  int children = 0;
  for (const RigEdge& edge : edges)
    children = std::max({children, edge.from, edge.to});
  const Poses3 start = StartPoses(children, edges);
  for (const RigLoop& loop : loops)
  {
    if (loop.closes() || by_loops(loop.a) || by_loops(loop.b))
      continue;
    const std::optional<LoopSuspects> suspects = SuspectsOf(loop, edges, start);
    if (!suspects)
      continue;
    const Disagreement* const apart = suspects->apart;
    const auto is_beyond = [](const Disagreement& one) { return one.beyond(); };
    const int beyond = static_cast<int>(std::count_if(apart, apart + 3, is_beyond));
    if (beyond != 1)
      continue;  // the rest of the rig cannot tell which one is wrong
    const std::pair<int, int> between{loop.a, loop.b};
    if (apart[1].beyond())
    {
      if (std::find(blame.edges.begin(), blame.edges.end(), between) == blame.edges.end())
        blame.edges.push_back(between);
      continue;
    }
    const int wrong = apart[0].beyond() ? 0 : 2;
    const int child = suspects->registration[wrong]->to;
    const auto same_child = [&](const RigBlame::Singled& one) { return one.child == child; };
    if (std::any_of(blame.singled.begin(), blame.singled.end(), same_child))
      continue;
    blame.singled.push_back({child,
                             child == loop.a ? loop.b : loop.a,
                             NeighboursOf(child, suspects->rest),
                             {apart[wrong].cm, apart[wrong].deg}});
  }
  return blame;
}

RigEdges WithoutTheBlamed(const RigEdges& edges, const RigBlame& blame)
{
  return WithoutTheRejected(WithoutEdges(edges, blame.edges), blame.rejected());
}

RigJudgement JudgeRig(const RigEdges& edges, const std::vector<std::string>& frames,
                      std::vector<CalibrationResult>& results)
{
  RigJudgement judgement;
  judgement.loops = CloseLoops(edges);
  judgement.blame = BlameOpenLoops(judgement.loops, edges);
  for (int child : judgement.blame.by_loops)
    FailByLoops(results[child - 1].verdict, LoopReason(child, judgement.loops, frames));
  for (const RigBlame::Singled& singled : judgement.blame.singled)
    FailByLoops(results[singled.child - 1].verdict, SingledReason(singled, judgement.loops, frames));
  judgement.solved = WithoutTheBlamed(edges, judgement.blame);
  judgement.solution = SolveRig(static_cast<int>(results.size()), judgement.solved);
  const std::vector<int> rejected = judgement.blame.rejected();
  for (int child = 1; child <= static_cast<int>(results.size()); ++child)
    if (std::find(rejected.begin(), rejected.end(), child) == rejected.end())
      JudgeByRig(child, judgement.solution, judgement.solved, frames, results[child - 1]);
  return judgement;
}
}  // namespace ostrel
