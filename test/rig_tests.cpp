// The rig's loops and joint solve on hand-made transforms, where the right answer is known exactly.
#include <cmath>

#include <gtest/gtest.h>

#include "ostrel/core/pose.h"
#include "ostrel/core/refinement/refinement.h"
#include "ostrel/core/rig/rig.h"

namespace
{
using ostrel::RigEdge;
using ostrel::RigEdges;

using ostrel::kDeg;

// Four corner mountings of a car, in the parent frame.
const ostrel::Pose kCorners[] = {
    {1.6, 0.9, -1.0, 0.0, 0.35, 0.785},
    {1.6, -0.9, -1.0, 0.0, 0.52, -0.785},
    {-2.6, 0.9, -1.0, 0.0, 0.44, 2.356},
    {-2.6, -0.9, -1.0, 0.0, 0.61, -2.356},
};

// A covariance of `cm` and `deg` (1 sigma) on every axis, none correlated.
ostrel::RigCovariance Covariance(double cm, double deg)
{
  ostrel::RigCovariance covariance = ostrel::RigCovariance::Zero();
  covariance.diagonal() << Eigen::Vector3d::Constant(std::pow(deg * kDeg, 2)),
      Eigen::Vector3d::Constant(std::pow(cm / 100.0, 2));
  return covariance;
}

RigEdge Edge(int from, int to, const Eigen::Matrix4f& T_from_to, double cm = 0.1, double deg = 0.01)
{
  RigEdge edge;
  edge.from = from;
  edge.to = to;
  edge.T_from_to = T_from_to;
  edge.covariance = edge.scene_covariance = Covariance(cm, deg);
  return edge;
}

Eigen::Matrix4f Corner(int child)
{
  return ostrel::PoseMatrix(kCorners[child - 1]);
}

// Every corner against the parent, and the ring of neighbours against each other, all exact.
RigEdges ExactRig()
{
  RigEdges edges;
  for (int child = 1; child <= 4; ++child)
    edges.push_back(Edge(0, child, Corner(child)));
  for (auto [a, b] : {std::pair{1, 2}, {1, 3}, {2, 4}, {3, 4}})
    edges.push_back(Edge(a, b, Corner(a).inverse() * Corner(b)));
  return edges;
}

// `transform` moved by `cm` along x and turned by `deg` about z, in the parent frame.
Eigen::Matrix4f Moved(const Eigen::Matrix4f& transform, double cm, double deg)
{
  Eigen::Matrix4f offset = ostrel::PoseMatrix({cm / 100.0, 0.0, 0.0, 0.0, 0.0, deg * kDeg});
  return offset * transform;
}

TEST(RigLoops, ExactEdgesCloseEveryLoop)
{
  const std::vector<ostrel::RigLoop> loops = ostrel::CloseLoops(ExactRig());
  ASSERT_EQ(loops.size(), 4u);
  for (const ostrel::RigLoop& loop : loops)
  {
    EXPECT_LT(loop.translation_cm, 1e-3);
    EXPECT_LT(loop.rotation_deg, 1e-2);
    EXPECT_TRUE(loop.closes());
  }
  EXPECT_TRUE(ostrel::ChildrenLoopsReject(loops).empty());
}

TEST(RigLoops, AMissIsMeasuredInCentimetresAndDegrees)
{
  RigEdges edges = ExactRig();
  edges[0].T_from_to = Moved(edges[0].T_from_to, 5.0, 0.0);  // child 1, 5 cm off
  edges[1].T_from_to = Moved(edges[1].T_from_to, 0.0, 1.0);  // child 2, 1 deg off
  for (const ostrel::RigLoop& loop : ostrel::CloseLoops(edges))
  {
    if (loop.a == 1 && loop.b == 2)
    {
      EXPECT_NEAR(loop.rotation_deg, 1.0, 1e-2);
    }
    else if (loop.a == 1)
    {
      EXPECT_NEAR(loop.translation_cm, 5.0, 1e-2);
    }
  }
}

// Which children the loops fail: the one whose registration every loop through it disagrees with, and
// nobody for a single open loop, which cannot tell its three registrations apart.
struct RejectCase
{
  const char* name;
  int wrong_child;  // 0: none
  double cm;
  double deg;
  bool ring;  // the ring of four loops; else only the loop through children 1 and 2
  std::vector<int> rejected;
};

class RigRejection : public testing::TestWithParam<RejectCase>
{
};

TEST_P(RigRejection, FailsOnlyTheChildItsLoopsPointAt)
{
  const RejectCase& c = GetParam();
  RigEdges edges = ExactRig();
  if (!c.ring)
    edges.resize(5);  // the four parent edges and 1 -> 2
  if (c.wrong_child > 0)
    edges[c.wrong_child - 1].T_from_to = Moved(edges[c.wrong_child - 1].T_from_to, c.cm, c.deg);
  EXPECT_EQ(ostrel::ChildrenLoopsReject(ostrel::CloseLoops(edges)), c.rejected);
}

INSTANTIATE_TEST_SUITE_P(Table, RigRejection,
                         testing::Values(RejectCase{"right", 0, 0.0, 0.0, true, {}},
                                         RejectCase{"within_the_bounds", 3, 0.2, 0.02, true, {}},
                                         RejectCase{"two_cm_off", 3, 2.0, 0.0, true, {3}},
                                         RejectCase{"one_degree_off", 2, 0.0, 1.0, true, {2}},
                                         RejectCase{"one_open_loop_blames_nobody", 1, 10.0, 2.0, false, {}}),
                         [](const testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

// What an open loop blames where the rest of the rig can tell: children 1, 2 and 3 close loops with each
// other, child 4 is in one loop only (with child 1), and its edges with children 2 and 3, which their
// scenes do not pin, are its witnesses.
RigEdges OneLoopRig(bool witnesses, bool loose_edge = false)
{
  RigEdges edges;
  for (int child = 1; child <= 4; ++child)
    edges.push_back(Edge(0, child, Corner(child)));
  for (auto [a, b] : {std::pair{1, 2}, {1, 3}, {2, 3}, {1, 4}})
    edges.push_back(Edge(a, b, Corner(a).inverse() * Corner(b), a == 1 && b == 3 && loose_edge ? 2.0 : 0.1));
  if (witnesses)
    for (int a : {2, 3})
    {
      edges.push_back(Edge(a, 4, Corner(a).inverse() * Corner(4), 0.3, 0.03));
      edges.back().pinned = false;
    }
  return edges;
}

struct BlameCase
{
  const char* name;
  std::pair<int, int> wrong;  // the edge moved 2 cm; {0, 0}: none
  bool witnesses;
  bool loose_edge;  // 1 - 3 as loose as 2 cm: child 3 moved 2 cm still closes that loop
  std::vector<int> rejected;
  std::vector<std::pair<int, int>> left_out;
};

class RigBlaming : public testing::TestWithParam<BlameCase>
{
};

TEST_P(RigBlaming, BlamesTheRegistrationTheRestOfTheRigContradicts)
{
  const BlameCase& c = GetParam();
  RigEdges edges = OneLoopRig(c.witnesses, c.loose_edge);
  for (RigEdge& edge : edges)
    if (std::pair{edge.from, edge.to} == c.wrong)
      edge.T_from_to = Moved(edge.T_from_to, 2.0, 0.0);
  const ostrel::RigBlame blame = ostrel::BlameOpenLoops(ostrel::CloseLoops(edges), edges);
  EXPECT_EQ(blame.rejected(), c.rejected);
  EXPECT_EQ(blame.edges, c.left_out);
  const RigEdges solved = ostrel::WithoutTheBlamed(edges, blame);
  for (auto [a, b] : c.left_out)
    for (const RigEdge& edge : solved)
      EXPECT_FALSE(edge.from == a && edge.to == b) << a << " - " << b;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RigBlaming,
    testing::Values(BlameCase{"right", {0, 0}, true, false, {}, {}},
                    BlameCase{"the_lone_child_wrong", {0, 4}, true, false, {4}, {}},
                    BlameCase{"its_edge_wrong", {1, 4}, true, false, {}, {{1, 4}}},
                    BlameCase{"without_witnesses_nobody_can_tell", {0, 4}, false, false, {}, {}},
                    BlameCase{"an_edge_between_vindicated_children", {2, 3}, true, false, {}, {{2, 3}}},
                    BlameCase{"a_child_in_two_loops", {0, 2}, true, false, {2}, {}},
                    BlameCase{"a_child_one_of_whose_loops_closes", {0, 3}, true, true, {3}, {}},
                    BlameCase{"the_partner_of_the_lone_child_wrong", {0, 1}, true, false, {1}, {}}),
    [](const testing::TestParamInfo<BlameCase>& info) { return std::string(info.param.name); });

// A child its one open loop singles out fails with its own sentence: the loop, the partner the other loops
// vindicate and the witnesses that side with it.
TEST(RigBlaming, TheLoneChildsReasonNamesItsLoopAndItsWitnesses)
{
  RigEdges edges = OneLoopRig(true);
  edges[3].T_from_to = Moved(edges[3].T_from_to, 2.0, 0.0);
  std::vector<ostrel::CalibrationResult> results(4);
  for (ostrel::CalibrationResult& result : results)
  {
    result.verdict.pass = true;
    result.verdict.reasons = {"the child's points land on the parent's surfaces"};
  }
  const std::vector<std::string> frames{"roof", "front_left", "front_right", "rear_left", "rear_right"};
  const ostrel::RigJudgement judged = ostrel::JudgeRig(edges, frames, results);
  EXPECT_TRUE(results[0].verdict.pass && results[1].verdict.pass && results[2].verdict.pass);
  ASSERT_FALSE(results[3].verdict.pass);
  const std::string& reason = results[3].verdict.reasons.front();
  EXPECT_EQ(reason.find("a loop through it does not close"), 0u) << reason;
  EXPECT_NE(reason.find("roof -> front_left -> rear_right -> roof misses by 2.00 cm"), std::string::npos) << reason;
  EXPECT_NE(reason.find("front_left's calibration and the edge between them agree with the rest, and its edges with "
                        "front_right and rear_left put it 2.00 cm"),
            std::string::npos)
      << reason;
  EXPECT_EQ(results[3].verdict.reasons[1],
            "against the parent alone it would pass: the child's points land on the "
            "parent's surfaces");
  EXPECT_EQ(judged.solved.size(), edges.size() - 3);  // its edges to other children leave the joint solve
}

// A loop through a child whose own edge from the parent its scene leaves free would close whatever that
// child's error along what it does not hold: there is none.
TEST(RigLoops, NoLoopRunsThroughAParentEdgeItsSceneLeavesFree)
{
  RigEdges edges = ExactRig();
  edges[2].pinned = false;  // child 3
  const std::vector<ostrel::RigLoop> loops = ostrel::CloseLoops(edges);
  EXPECT_EQ(loops.size(), 2u);
  for (const ostrel::RigLoop& loop : loops)
    EXPECT_TRUE(loop.a != 3 && loop.b != 3) << loop.a << " - " << loop.b;
}

// A child its loops fail leaves the joint solve but for its own edge from the parent.
TEST(RigSolve, AChildTheLoopsFailKeepsOnlyItsParentEdge)
{
  const RigEdges kept = ostrel::WithoutTheRejected(ExactRig(), {3});
  ASSERT_EQ(kept.size(), 6u);
  for (const RigEdge& edge : kept)
    EXPECT_TRUE(edge.from == 0 || (edge.from != 3 && edge.to != 3)) << edge.from << " - " << edge.to;
  EXPECT_EQ(ostrel::WithoutTheRejected(ExactRig(), {}).size(), ExactRig().size());
}

// The loop may miss by what its three registrations' covariances together allow, in the direction it misses:
// three edges of 2 cm per axis, their turns known exactly, allow 2.795 sigma of sqrt(3 * 4) cm.
TEST(RigLoops, BoundsWidenWhatALoopMayMiss)
{
  RigEdges edges = ExactRig();
  edges[0].T_from_to = Moved(edges[0].T_from_to, 5.0, 0.0);
  for (RigEdge& edge : edges)
    edge.covariance = Covariance(2.0, 1e-6);
  for (const ostrel::RigLoop& loop : ostrel::CloseLoops(edges))
  {
    EXPECT_NEAR(loop.allowed_cm, 2.795 * std::sqrt(3 * 4.0), 1e-3);
    EXPECT_TRUE(loop.closes());
  }
  for (RigEdge& edge : edges)
    edge.covariance = Covariance(0.5, 0.05);
  for (const ostrel::RigLoop& loop : ostrel::CloseLoops(edges))
    EXPECT_EQ(loop.closes(), loop.a != 1) << loop.a << " - " << loop.b;
}

TEST(RigSolve, ExactEdgesAreKept)
{
  const ostrel::RigPoses joint = ostrel::SolveRig(4, ExactRig()).poses;
  ASSERT_EQ(joint.size(), 4u);
  for (int child = 1; child <= 4; ++child)
  {
    EXPECT_LT(ostrel::TranslationBetween(joint[child - 1], Corner(child)), 1e-5);
    EXPECT_LT(ostrel::RotationBetween(joint[child - 1], Corner(child)), 1e-5);
  }
}

TEST(RigSolve, AWrongEdgeIsOutweighedByTheSharperOnes)
{
  RigEdges edges = ExactRig();
  // Child 3's own registration 6 cm and 1 deg off, and loose; its two neighbours' edges sharp.
  edges[2].T_from_to = Moved(edges[2].T_from_to, 6.0, 1.0);
  edges[2].covariance = Covariance(3.0, 1.5);
  const ostrel::RigPoses joint = ostrel::SolveRig(4, edges).poses;
  EXPECT_LT(100.0 * ostrel::TranslationBetween(joint[2], Corner(3)), 0.5);
  EXPECT_LT(ostrel::RotationBetween(joint[2], Corner(3)) / kDeg, 0.1);
  for (int child : {1, 2, 4})
    EXPECT_LT(100.0 * ostrel::TranslationBetween(joint[child - 1], Corner(child)), 0.5);
}

// Two children and one edge between them that disagrees with their parent edges by 4 cm along the parent's x:
// the joint solve follows the side whose covariance is tighter.
TEST(RigSolve, TheTighterCovarianceWins)
{
  const Eigen::Matrix4f believed_2 = Moved(Corner(2), 4.0, 0.0);
  auto solve = [&](double parent_cm, double between_cm) {
    const RigEdges edges{Edge(0, 1, Corner(1), parent_cm), Edge(0, 2, Corner(2), parent_cm),
                         Edge(1, 2, Corner(1).inverse() * believed_2, between_cm)};
    const ostrel::RigPoses joint = ostrel::SolveRig(2, edges).poses;
    return 100.0 * ((joint[1](0, 3) - joint[0](0, 3)) - (Corner(2)(0, 3) - Corner(1)(0, 3)));
  };
  EXPECT_LT(std::abs(solve(0.1, 10.0)), 0.2);    // a loose edge barely moves tight parent edges
  EXPECT_NEAR(solve(10.0, 0.1), 4.0, 0.3);       // loose parent edges follow a tight one
  EXPECT_GT(solve(1.0, 1.0), solve(0.1, 10.0));  // and in between, in between
  EXPECT_LT(solve(1.0, 1.0), solve(10.0, 0.1));
}
// A covariance of `cm` and `deg` on every axis, but `loose_y_cm` along the parent's y, for an edge whose
// sensor `from` is turned by `parent_from`.
ostrel::RigCovariance LooseAlongY(double cm, double deg, double loose_y_cm,
                                  const Eigen::Matrix3d& parent_from = Eigen::Matrix3d::Identity())
{
  ostrel::RigCovariance covariance = Covariance(cm, deg);
  const Eigen::Vector3d y = parent_from.transpose() * Eigen::Vector3d::UnitY();
  covariance.bottomRightCorner<3, 3>() +=
      (std::pow(loose_y_cm / 100.0, 2) - std::pow(cm / 100.0, 2)) * y * y.transpose();
  return covariance;
}

// A child's calibration as the schedule leaves it, its verdict judged on `covariance`'s pinning.
ostrel::CalibrationResult Calibrated(const Eigen::Matrix4f& answer, const ostrel::RigCovariance& covariance)
{
  ostrel::CalibrationResult result;
  result.child_frame = "child";
  result.T_parent_child = answer;
  ostrel::Refinement refinement;
  refinement.converged = true;
  refinement.start = refinement.T_parent_child = answer;
  result.refinement = ostrel::WithCovariance(refinement, answer, covariance, covariance);
  result.verdict.pass = true;
  result.verdict.reasons = {"aligned"};
  ostrel::AddRefinementToVerdict(*result.refinement, result.verdict);
  return result;
}

// What the rig as a whole makes of child 1, whose own scene may leave y free, against child 2 through one edge.
struct JointCase
{
  const char* name;
  double child_y_cm;    // 1 sigma of child 1 against the parent along y
  double edge_y_cm;     // and of the edge between the two children
  double child_off_cm;  // how far child 1's own answer is off along x
  double drift_y_cm;    // and along y, which its scene may leave free
  bool passes;
  const char* reason;  // how its verdict's first reason begins
  bool joint_answer;   // its answer became the joint one
};

class RigJudgement : public testing::TestWithParam<JointCase>
{
};

TEST_P(RigJudgement, TheRigPinsWhatItsEdgesSeeAndRefusesWhatTheyContradict)
{
  const JointCase& c = GetParam();
  const Eigen::Matrix4f answer =
      ostrel::PoseMatrix({0.0, c.drift_y_cm / 100.0, 0.0, 0.0, 0.0, 0.0}) * Moved(Corner(1), c.child_off_cm, 0.0);
  ostrel::CalibrationResult result = Calibrated(answer, LooseAlongY(0.1, 0.01, c.child_y_cm));
  RigEdges edges{ostrel::EdgeOf(0, 1, result), Edge(0, 2, Corner(2)), Edge(1, 2, Corner(1).inverse() * Corner(2))};
  edges[2].covariance = edges[2].scene_covariance =
      LooseAlongY(0.1, 0.01, c.edge_y_cm, Corner(1).block<3, 3>(0, 0).cast<double>());
  const ostrel::RigSolution solution = ostrel::SolveRig(2, edges);
  ostrel::JudgeByRig(1, solution, edges, {"roof", "front_left", "front_right"}, result);
  EXPECT_EQ(result.verdict.pass, c.passes) << c.name;
  ASSERT_FALSE(result.verdict.reasons.empty());
  EXPECT_EQ(result.verdict.reasons[0].rfind(c.reason, 0), 0u) << result.verdict.reasons[0];
  EXPECT_EQ(result.T_parent_child == solution.poses[0], c.joint_answer) << c.name;
  if (!c.passes && c.joint_answer)
  {
    // Pinned by the rig and failed by it: what it would pass on reads as such, not as a pass against the parent.
    ASSERT_GE(result.verdict.reasons.size(), 3u);
    EXPECT_EQ(result.verdict.reasons[1].rfind("but for that disagreement it would pass, pinned by the rig through "
                                              "front_right: its own scene leaves it free (the scene does not pin",
                                              0),
              0u)
        << result.verdict.reasons[1];
    EXPECT_EQ(result.verdict.reasons.back(), "but for that disagreement it would pass: aligned");
  }
  if (!c.passes && !c.joint_answer && c.child_y_cm < 1.0)
  {
    EXPECT_EQ(result.verdict.reasons.back(), "against the parent alone it would pass: aligned");
  }
  if (c.joint_answer && c.passes)
  {
    EXPECT_TRUE(result.refinement->pinned_whole());
    EXPECT_EQ(result.verdict.reasons.back(), "aligned");
    EXPECT_LT(100.0 * ostrel::TranslationBetween(result.T_parent_child, Corner(1)), 0.5) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RigJudgement,
    testing::Values(
        JointCase{"pinned_alone", 0.1, 0.1, 0.0, 0.0, true, "aligned", false},
        JointCase{"pinned_by_the_rig", 3.0, 0.1, 0.0, 0.0, true, "pinned by the rig through front_right: ", true},
        // Along what its scene leaves free, its answer may have drifted far beyond its bounds there.
        JointCase{"drifted_along_what_the_rig_pins", 3.0, 0.1, 0.0, 140.0, true,
                  "pinned by the rig through front_right: ", true},
        JointCase{"pinned_by_nothing", 3.0, 3.0, 0.0, 0.0, false, "the scene does not pin the child along y", false},
        JointCase{"drifted_and_pinned_by_nothing", 3.0, 3.0, 0.0, 140.0, false,
                  "the scene does not pin the child along y", false},
        JointCase{"contradicted_by_the_rig", 0.1, 0.1, 3.0, 0.0, false,
                  "its calibration against the parent and the rig's joint solve (through front_right) "
                  "disagree by ",
                  false},
        // Pinned by the rig along y, and 3 cm off along x, which its own scene pins.
        JointCase{"drifted_and_contradicted_by_the_rig", 3.0, 0.1, 3.0, 140.0, false,
                  "its calibration against the parent and the rig's joint solve (through front_right) "
                  "disagree by ",
                  true}),
    [](const testing::TestParamInfo<JointCase>& info) { return std::string(info.param.name); });
// Where a child's edges to its neighbours start: along an axis its own scene leaves free, at the guess the
// user gave (its calibration may have drifted metres along it); elsewhere, and without a guess, at its calibration.
TEST(RigEdgeStart, AlongWhatTheSceneLeavesFreeTheGuessHolds)
{
  const Eigen::Matrix4f guess = Corner(1);
  const Eigen::Matrix4f drifted = ostrel::PoseMatrix({0.0, 1.4, 0.0, 0.0, 0.0, 0.0}) * Moved(Corner(1), 0.3, 0.05);
  const ostrel::CalibrationResult free_along_y = Calibrated(drifted, LooseAlongY(0.1, 0.01, 3.0));
  const ostrel::CalibrationResult pinned = Calibrated(drifted, LooseAlongY(0.1, 0.01, 0.1));
  const Eigen::Matrix4f start = ostrel::EdgeStart(free_along_y, guess);
  EXPECT_FLOAT_EQ(start(1, 3), guess(1, 3));
  EXPECT_FLOAT_EQ(start(0, 3), drifted(0, 3));
  EXPECT_EQ(Eigen::Matrix3f(start.block<3, 3>(0, 0)), Eigen::Matrix3f(drifted.block<3, 3>(0, 0)));
  EXPECT_EQ(ostrel::EdgeStart(pinned, guess), drifted);
  EXPECT_EQ(ostrel::EdgeStart(free_along_y, std::nullopt), drifted);
}
}  // namespace
