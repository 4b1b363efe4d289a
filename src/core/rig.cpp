/*
 * Checks the pairwise registrations of a rig against each other and fits one pose per child to all
 * of them. The parent is sensor 0 and children count from 1, so child i sits at i - 1 in lists of
 * poses and results, while frame names are indexed by sensor number. CloseLoops measures the
 * triangles, ChildrenLoopsReject draws the suspects from them, and LoopReason and FailByLoops
 * carry that into a verdict. SolveRig works on the edges alone, and FormatRigResult prints
 * results, joint poses and loops together.
 */
#include "ostrel/core/rig.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include "ostrel/core/pose.h"

namespace ostrel
{
namespace
{
// Beyond three standard deviations a miss is no longer the spread's doing.
constexpr double kLoopSigmas = 3.0;

// Rotation comes first (0 to 2, a rotation vector in radians), then translation (3 to 5, in
// metres). Difference, Perturbed and WeightsOf all rely on this order.
typedef Eigen::Matrix<double, 6, 1> Vector6d;
// Double precision matters here: SolveRig nudges poses by 1e-7, less than the spacing of floats
// just above 1.
typedef Eigen::Isometry3d Pose3;

EdgeBias BiasOf(const RigEdge& edge)
{
  return edge.from == 0 ? kParentEdgeBias : kChildEdgeBias;
}

// Direction counts: an edge from 2 to 1 is not found as 1 to 2. The first match wins, and the
// pointer is good only while the list stays unchanged.
const RigEdge* FindEdge(const RigEdges& edges, int from, int to)
{
  for (const RigEdge& edge : edges)
    if (edge.from == from && edge.to == to)
      return &edge;
  return nullptr;
}

// The variance of the whole offset is the sum over the axes: deviations of 1, 2 and 2 cm give 9
// cm², or 3 cm.
double TranslationVarianceCm2(const EstimateSpread& spread)
{
  return spread.translation_stddev_cm.squaredNorm();
}

// An isometry is inverted by transposing its rotation, which is right only for an orthonormal one,
// hence NearestRotation before the block is stored.
Pose3 ToPose3(const Eigen::Matrix4f& transform)
{
  Pose3 pose = Pose3::Identity();
  pose.linear() = NearestRotation(transform);
  pose.translation() = transform.block<3, 1>(0, 3).cast<double>();
  return pose;
}

Eigen::Matrix4f ToMatrix(const Pose3& pose)
{
  return pose.matrix().cast<float>();
}

// Rotation vector and translation of how far `pose` is from the identity.
Vector6d Difference(const Pose3& pose)
{
  // For the identity the angle is 0, so the product is a zero vector whatever axis Eigen returns.
  const Eigen::AngleAxisd turn(pose.linear());
  Vector6d difference;
  difference << turn.angle() * turn.axis(), pose.translation();
  return difference;
}

// Applies a step in the pose's own frame: the turn is multiplied on the right and the move is
// rotated into the parent frame.
Pose3 Perturbed(const Pose3& pose, const Vector6d& step)
{
  Pose3 moved = pose;
  const double angle = step.head<3>().norm();
  // A zero step has no axis; dividing by its length would fill the rotation with NaN.
  if (angle > 0.0)
    moved.linear() = pose.linear() * Eigen::AngleAxisd(angle, step.head<3>() / angle).toRotationMatrix();
  // Uses the rotation from before the turn, so the two halves of a step do not affect each other.
  moved.translation() += pose.linear() * step.tail<3>();
  return moved;
}

// The square root of an edge's information, 1/sigma per axis: its spread and the bias its kind of
// registration carries beyond it, added as independent errors.
Vector6d WeightsOf(const RigEdge& edge)
{
  const EdgeBias bias = BiasOf(edge);
  // The figure covers all three axes together, so each gets its share: an rms of 1.73 deg is about
  // 1 deg per axis.
  const double rotation_sigma_deg = edge.spread.rotation_rms_deg / std::sqrt(3.0);
  Vector6d weights;
  for (int axis = 0; axis < 3; ++axis)
  {
    // The factors 180/π and 100 turn sigmas in degrees and centimetres into weights per radian and
    // per metre. A spread of 0.3 cm with a bias of 0.4 cm makes 0.5 cm, a weight of 200 per metre.
    weights(axis) = 180.0 / M_PI / std::hypot(rotation_sigma_deg, bias.deg);
    weights(3 + axis) = 100.0 / std::hypot(edge.spread.translation_stddev_cm(axis), bias.cm);
  }
  return weights;
}

// Sensor `index`'s pose in the parent frame: the parent is fixed at the identity.
Pose3 PoseOfSensor(const std::vector<Pose3, Eigen::aligned_allocator<Pose3>>& children, int index)
{
  return index == 0 ? Pose3::Identity() : children[index - 1];
}
}  // namespace

// Gives one loop for each edge between two children that both have an edge from the parent; other
// edges between children go unchecked.
std::vector<RigLoop> CloseLoops(const RigEdges& edges)
{
  std::vector<RigLoop> loops;
  for (const RigEdge& between : edges)
  {
    if (between.from == 0 || between.to == 0)
      continue;
    const RigEdge* to_a = FindEdge(edges, 0, between.from);
    const RigEdge* to_b = FindEdge(edges, 0, between.to);
    if (to_a == nullptr || to_b == nullptr)
      continue;
    // parent -> a -> b -> parent: the identity when the three registrations agree.
    const Eigen::Matrix4f round = to_a->T_from_to * between.T_from_to * to_b->T_from_to.inverse();
    RigLoop loop;
    loop.a = between.from;
    loop.b = between.to;
    loop.translation_cm = 100.0 * TranslationBetween(round, Eigen::Matrix4f::Identity());
    loop.rotation_deg = RotationBetween(round, Eigen::Matrix4f::Identity()) * 180.0 / M_PI;
    // Errors taken as independent add by their variances, not by their deviations.
    const double variance_cm2 = TranslationVarianceCm2(to_a->spread) + TranslationVarianceCm2(to_b->spread) +
                                TranslationVarianceCm2(between.spread);
    const double variance_deg2 = std::pow(to_a->spread.rotation_rms_deg, 2) +
                                 std::pow(to_b->spread.rotation_rms_deg, 2) +
                                 std::pow(between.spread.rotation_rms_deg, 2);
    // Deviations of 0.2, 0.2 and 0.1 cm combine to 0.3 cm and allow 0.9 cm, unless the floor is
    // higher. The floor keeps registrations with almost no spread from failing a loop over a tiny
    // miss.
    loop.allowed_cm = std::max(kLoopFloorCm, kLoopSigmas * std::sqrt(variance_cm2));
    loop.allowed_deg = std::max(kLoopFloorDeg, kLoopSigmas * std::sqrt(variance_deg2));
    loops.push_back(loop);
  }
  return loops;
}

// Rejects a child that lies on at least two loops, none of which closes. If loops 1-2 and 1-3 are
// open and 2-3 closes, only child 1 is rejected: 2 and 3 each have a loop that closes.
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
  // The candidates were gathered in the order the loops name them; callers get them ascending.
  std::sort(rejected.begin(), rejected.end());
  return rejected;
}

std::string LoopReason(int child, const std::vector<RigLoop>& loops, const std::vector<std::string>& frames)
{
  std::string reason = "its loops do not close: its registration disagrees with its neighbours' beyond what "
                       "their spread explains (";
  bool first = true;
  for (const RigLoop& loop : loops)
  {
    if (loop.a != child && loop.b != child)
      continue;
    // snprintf stops at the buffer's end, so very long frame names shorten a loop's text instead
    // of overrunning it.
    char text[512];
    std::snprintf(text, sizeof text, "%s%s -> %s -> %s -> %s misses by %.2f cm and %.3f deg, %.2f cm and %.3f deg "
                  "allowed", first ? "" : "; ", frames[0].c_str(), frames[loop.a].c_str(), frames[loop.b].c_str(),
                  frames[0].c_str(), loop.translation_cm, loop.rotation_deg, loop.allowed_cm, loop.allowed_deg);
    reason += text;
    first = false;
  }
  return reason + ")";
}

// Weighted least squares over all edges at once, so a child's pose is also pulled by its edges to
// other children. The poses come back in child order.
RigPoses SolveRig(int children, const RigEdges& edges)
{
  std::vector<Pose3, Eigen::aligned_allocator<Pose3>> poses;
  for (int child = 1; child <= children; ++child)
  {
    // Starting from the direct registration keeps the first linearisation close to the answer; a
    // child without one starts at the parent's origin.
    const RigEdge* from_parent = FindEdge(edges, 0, child);
    poses.push_back(from_parent ? ToPose3(from_parent->T_from_to) : Pose3::Identity());
  }
  // The parent gets no unknowns, which holds the rig in place. Three children and five edges make
  // 18 unknowns and 30 residuals.
  const int unknowns = 6 * children;
  const int residuals = 6 * static_cast<int>(edges.size());
  auto residual_of = [&](const std::vector<Pose3, Eigen::aligned_allocator<Pose3>>& at) {
    Eigen::VectorXd all(residuals);
    for (std::size_t i = 0; i < edges.size(); ++i)
    {
      const RigEdge& edge = edges[i];
      // The inverse of the measured pose times the predicted one, which is the identity when the
      // poses reproduce the measurement.
      const Pose3 miss = ToPose3(edge.T_from_to).inverse() * PoseOfSensor(at, edge.from).inverse() *
                         PoseOfSensor(at, edge.to);
      all.segment<6>(6 * i) = WeightsOf(edge).cwiseProduct(Difference(miss));
    }
    return all;
  };
  // Gauss-Newton with a numeric Jacobian: a rig has a handful of sensors, and
  // from the pairwise poses a few steps settle it.
  constexpr double kStep = 1e-7;
  for (int iteration = 0; iteration < 20; ++iteration)
  {
    const Eigen::VectorXd residual = residual_of(poses);
    Eigen::MatrixXd jacobian(residuals, unknowns);
    for (int column = 0; column < unknowns; ++column)
    {
      // A fresh copy for each column, so one nudge does not leak into the next.
      auto moved = poses;
      Vector6d step = Vector6d::Zero();
      // Column 8, for example, is the second child (8 / 6 = 1) turned about its z axis (8 % 6 =
      // 2).
      step(column % 6) = kStep;
      moved[column / 6] = Perturbed(poses[column / 6], step);
      jacobian.col(column) = (residual_of(moved) - residual) / kStep;
    }
    const Eigen::VectorXd update = (jacobian.transpose() * jacobian).ldlt().solve(-jacobian.transpose() * residual);
    // The update must go through the same Perturbed that built the Jacobian, since its numbers are
    // steps in each child's own frame.
    for (int child = 0; child < children; ++child)
      poses[child] = Perturbed(poses[child], update.segment<6>(6 * child));
    // Stops once no component moves by more than a billionth of a radian or metre.
    if (update.lpNorm<Eigen::Infinity>() < 1e-9)
      break;
  }
  RigPoses solved;
  for (const Pose3& pose : poses)
    solved.push_back(ToMatrix(pose));
  return solved;
}
// Puts the loop reason first and keeps the earlier ones after it. Reasons for a pass are marked as
// holding against the parent alone, so they do not read as causes of the failure. Advice already
// given stays.
void FailByLoops(Verdict& verdict, const std::string& reason)
{
  std::vector<std::string> reasons{reason};
  if (verdict.pass)
    for (const std::string& alone : verdict.reasons)
      reasons.push_back("against the parent alone it would pass: " + alone);
  else
    reasons.insert(reasons.end(), verdict.reasons.begin(), verdict.reasons.end());
  // Cleared only after the old flag has decided how the earlier reasons are worded.
  verdict.pass = false;
  verdict.reasons = reasons;
  if (verdict.advice.empty())
    verdict.advice = "calibrate this child again from a closer guess (--rig) or from a recording where it sees "
                     "more of what the parent and its neighbours see; a loop that does not close means one of its "
                     "registrations is wrong";
}

// Needs one joint pose per child, in the same order, because both lists are read with the same
// index.
std::string FormatRigResult(const std::vector<CalibrationResult>& children, const RigPoses& joint,
                            const std::vector<RigLoop>& loops)
{
  std::ostringstream out;
  out.precision(9);
  const std::string parent = children.empty() ? "" : children.front().parent_frame;
  out << "# ostrel calibration of a rig: each child's pose in the parent frame, and the loops that check them\n"
      << "parent_frame: " << YamlString(parent) << "\n"
      << "children:\n";
  for (std::size_t i = 0; i < children.size(); ++i)
  {
    // Reuses the single result's text as a list item: the first line kept gets the dash and the
    // rest four spaces, so they all belong to the same entry. Its heading comment is dropped.
    std::istringstream single(FormatResult(children[i]));
    bool first = true;
    for (std::string line; std::getline(single, line);)
    {
      if (line.empty() || line[0] == '#')
        continue;
      out << (first ? "  - " : "    ") << line << "\n";
      first = false;
    }
    const Eigen::Matrix4f& m = joint[i];
    const Pose pose = PoseOf(m);
    out << "    joint:  # the pose that agrees best with every edge of the rig\n"
        << "      x: " << m(0, 3) << "\n      y: " << m(1, 3) << "\n      z: " << m(2, 3) << "\n"
        << "      roll: " << pose.roll << "\n      pitch: " << pose.pitch << "\n      yaw: " << pose.yaw << "\n"
        << "      matrix:\n";
    for (int row = 0; row < 4; ++row)
      out << "        - [" << m(row, 0) << ", " << m(row, 1) << ", " << m(row, 2) << ", " << m(row, 3) << "]\n";
  }
  out << "loops:" << (loops.empty() ? " []" : "") << "\n";
  out.precision(6);
  for (const RigLoop& loop : loops)
  {
    out << "  - frames: [" << YamlString(parent) << ", " << YamlString(children[loop.a - 1].child_frame) << ", "
        << YamlString(children[loop.b - 1].child_frame) << ", " << YamlString(parent) << "]\n"
        << "    translation_cm: " << loop.translation_cm << "\n"
        << "    rotation_deg: " << loop.rotation_deg << "\n"
        << "    allowed_cm: " << loop.allowed_cm << "\n"
        << "    allowed_deg: " << loop.allowed_deg << "\n"
        << "    closes: " << (loop.closes() ? "true" : "false") << "\n";
  }
  return out.str();
}
}  // namespace ostrel
