#ifndef OSTREL_CORE_RIG_H
#define OSTREL_CORE_RIG_H

#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "ostrel/core/estimate_quality.h"
#include "ostrel/core/result_file.h"

namespace ostrel
{
// A rig of several LiDARs: sensor 0 is the parent, sensors 1..n the children.
// An edge is one pairwise calibration between two of them: `T_from_to` maps
// points of sensor `to` into sensor `from`, as T_parent_child does.
struct RigEdge
{
  int from = 0;
  int to = 0;
  Eigen::Matrix4f T_from_to = Eigen::Matrix4f::Identity();
  EstimateSpread spread;  // of the edge's averaged estimates: what its registration is worth
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
typedef std::vector<RigEdge, Eigen::aligned_allocator<RigEdge>> RigEdges;
typedef std::vector<Eigen::Matrix4f, Eigen::aligned_allocator<Eigen::Matrix4f>> RigPoses;

// Two children are registered to each other when one's points, placed by the
// parent's estimates, land on the other's surfaces with at least this
// Credibility (unprobed). A right calibration against a dense parent clears 1;
// two 16-beam corner LiDARs of the simulated car that share road and walls
// reach 0.59-0.78, with so few points within the inlier distance of the
// other's sparse rings.
constexpr double kChildOverlapCredibility = 0.5;

// A loop may always miss by this much: a registration between two sparse
// children is biased beyond what its spread shows (on the simulated car, loops
// of right calibrations missed by up to 2.6 cm and 0.58 deg while the spreads
// explained 0.5 cm and 0.1 deg).
constexpr double kLoopFloorCm = 3.0;
constexpr double kLoopFloorDeg = 0.75;

// What a registration may be off by beyond its spread, per axis (one standard
// deviation), for weighting the joint solve: a child on the dense parent ends
// within about 0.5 cm and 0.07 deg of the simulated truth, a child on another
// sparse child is biased by up to a few times more (see the loop floors).
struct EdgeBias
{
  double cm;
  double deg;
};
constexpr EdgeBias kParentEdgeBias{0.3, 0.05};
constexpr EdgeBias kChildEdgeBias{1.0, 0.25};

// How far parent -> a -> b -> parent misses the identity, and how far it may
// miss on what the spread of its three registrations explains.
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

// Every loop through the parent that the edges form: one per edge between two
// children that both have an edge from the parent. Computed from the edges as
// registered, before any joint solve.
std::vector<RigLoop> CloseLoops(const RigEdges& edges);

// The children (numbers 1..n) that are in two loops or more, none of which
// closes: their edges disagree with each other beyond what their spread
// explains, and the child's own registration is what those loops share. A
// child in one open loop is not among them: any of its three registrations
// may be the wrong one.
std::vector<int> ChildrenLoopsReject(const std::vector<RigLoop>& loops);

// Why such a child fails its verdict, naming its loops with `frames` (index 0 the parent's).
std::string LoopReason(int child, const std::vector<RigLoop>& loops, const std::vector<std::string>& frames);

// The children's poses in the parent frame (index i - 1 for child i) that
// agree best with every edge, the parent held fixed, each edge weighted by the
// inverse of its variance: its spread's and its kind's bias (a spread of a
// recording that stood still can be nil, and a biased registration agrees with
// itself just as well). Starts from the edges from the parent, which every
// child must have.
RigPoses SolveRig(int children, const RigEdges& edges);

// A child failed by its loops: `reason` first, then what its alignment with
// the parent alone showed, so that nothing it rests on is lost.
void FailByLoops(Verdict& verdict, const std::string& reason);

// The saved result of a rig, as YAML: `children:`, each child's single-child
// result (as FormatResult writes it) with its pose from the joint solve, then
// `loops:` with the frames round each loop and how far it misses.
std::string FormatRigResult(const std::vector<CalibrationResult>& children, const RigPoses& joint,
                            const std::vector<RigLoop>& loops);
}  // namespace ostrel

#endif  // OSTREL_CORE_RIG_H
