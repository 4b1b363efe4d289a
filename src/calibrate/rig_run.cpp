#include "rig_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "bag_clouds.h"
#include "chain.h"
#include "errors.h"
#include "ostrel/core/pose.h"
#include "ostrel/core/rig.h"
#include "ostrel/core/verdict.h"
#include "ostrel/frontend/pair_step.h"

namespace ostrel_calibrate
{
namespace
{
// The options of one child's calibration against the parent, as if it were the only child.
Options ForChild(const Options& rig, const ChildInput& child)
{
  Options one = rig;
  one.children.clear();
  if (rig.from_bag())
    one.child_topic = child.source;
  else
  {
    one.child_pcd = child.source;
    one.child_frame = child.frame;
  }
  if (child.guess)
    one.settings.config.initial_guess = *child.guess;
  return one;
}

// The options of child b's calibration against child a, from where the parent puts them.
Options ForEdge(const Options& rig, const ChildInput& a, const ChildInput& b, const Eigen::Matrix4f& T_a_b)
{
  Options one = ForChild(rig, b);
  one.all = false;
  if (rig.from_bag())
    one.parent_topic = a.source;
  else
  {
    one.parent_pcd = a.source;
    one.parent_frame = a.frame;
  }
  one.settings.config.initial_guess = ostrel::PoseOf(T_a_b);
  one.settings.config.auto_guess = false;
  return one;
}

// Whether b's points, placed by the parent's estimates, land on a's surfaces as
// a right calibration's do: only then can the two be registered to each other.
bool ViewsOverlap(const ChainRun& a, const ChainRun& b, const Eigen::Matrix4f& T_a_b, const ostrel::Config& config)
{
  const ostrel::AlignmentSettings settings = ostrel::SettingsFor(config);
  const ostrel::AlignmentScorer scorer(a.child, settings);
  return ostrel::Credibility(scorer.Measure(*b.child, T_a_b, false), settings) >= ostrel::kChildOverlapCredibility;
}

std::string Figures(double cm, double deg)
{
  char text[64];
  std::snprintf(text, sizeof text, "%.2f cm, %.3f deg", cm, deg);
  return text;
}

void ShowLoops(const std::vector<ostrel::RigLoop>& loops, const std::vector<std::string>& frames)
{
  std::cerr << "Loops (from the pairwise registrations, before the joint solve):\n";
  if (loops.empty())
    std::cerr << "  none: no two children that passed see enough of one scene to be registered to each other\n";
  for (const ostrel::RigLoop& loop : loops)
    std::cerr << "  " << frames[0] << " -> " << frames[loop.a] << " -> " << frames[loop.b] << " -> " << frames[0]
              << ": " << Figures(loop.translation_cm, loop.rotation_deg) << (loop.closes() ? ", closes" : ", OPEN")
              << " (within " << Figures(loop.allowed_cm, loop.allowed_deg) << ")\n";
  if (std::any_of(loops.begin(), loops.end(), [](const ostrel::RigLoop& loop) { return !loop.closes(); }))
    std::cerr << "  an OPEN loop means one of its three registrations is wrong; a child fails by its loops when it "
                 "is in two or more and none of them closes\n";
}

void ShowJoint(const std::vector<ChainRun>& runs, const ostrel::RigPoses& joint, std::size_t edges)
{
  std::cerr << "Joint solve (parent fixed, " << edges << " edges):\n";
  for (std::size_t i = 0; i < runs.size(); ++i)
  {
    const Eigen::Matrix4f& pairwise = runs[i].result.transform;
    std::cerr << "  " << runs[i].result.child_frame << ": "
              << Figures(100.0 * ostrel::TranslationBetween(pairwise, joint[i]),
                         ostrel::RotationBetween(pairwise, joint[i]) * 180.0 / M_PI)
              << " from its calibration against the parent\n";
  }
}

// A missing file or topic of the last child is said before the first child's calibration, not after it.
void CheckEveryInput(const Options& options)
{
  for (const ChildInput& child : options.children)
    if (options.from_bag())
      BagClouds(options.bag, options.parent_topic, child.source);
    else
      RequireReadableFile(child.source);
}

ostrel::RigEdge EdgeOf(int from, int to, const ostrel::CalibrationResult& result)
{
  ostrel::RigEdge edge;
  edge.from = from;
  edge.to = to;
  edge.T_from_to = result.transform;
  edge.spread = result.spread;
  return edge;
}

// Every child against the parent, as one child is calibrated, each report after its header line.
std::vector<ChainRun> CalibrateChildren(const Options& options)
{
  const std::vector<ChildInput>& children = options.children;
  std::vector<ChainRun> runs;
  for (std::size_t i = 0; i < children.size(); ++i)
  {
    const std::string which = std::to_string(i + 1) + " of " + std::to_string(children.size()) + ": " +
                              children[i].source;
    std::cout << "=== child " << which << " ===\n";
    std::cerr << "Child " << which << "\n";
    runs.push_back(RunChain(ForChild(options, children[i]), std::cout));
  }
  return runs;
}

// The edges between children: every two that passed against the parent (a child that failed has no
// estimate worth going round a loop with) and whose views overlap there, one more schedule each.
ostrel::RigEdges RegisterNeighbours(const Options& options, const std::vector<ChainRun>& runs)
{
  ostrel::RigEdges edges;
  std::ostringstream unread;
  for (std::size_t a = 0; a < runs.size(); ++a)
    for (std::size_t b = a + 1; b < runs.size(); ++b)
    {
      if (!runs[a].result.verdict.pass || !runs[b].result.verdict.pass)
        continue;
      const Eigen::Matrix4f T_a_b = runs[a].result.transform.inverse() * runs[b].result.transform;
      if (!ViewsOverlap(runs[a], runs[b], T_a_b, options.config()))
        continue;
      std::cerr << "Edge " << runs[a].result.child_frame << " - " << runs[b].result.child_frame << "\n";
      const ChainRun between = RunChain(ForEdge(options, options.children[a], options.children[b], T_a_b), unread);
      unread.str("");
      // The verdict's bars are a dense parent's: two sparse children rarely clear them even when their
      // registration is right, so an edge is kept when its estimates agree and left to the loops to check.
      if (!ostrel::IsTrustworthy(between.result.spread))
      {
        std::cerr << "  not used: its estimates disagree (" << ostrel::DescribeSpread(between.result.spread) << ")\n";
        continue;
      }
      edges.push_back(EdgeOf(static_cast<int>(a) + 1, static_cast<int>(b) + 1, between.result));
    }
  return edges;
}

ostrel::ResultLocation SaveRig(const std::string& path, const std::vector<ChainRun>& runs,
                               const ostrel::RigPoses& joint, const std::vector<ostrel::RigLoop>& loops)
{
  std::vector<ostrel::CalibrationResult> results;
  for (const ChainRun& run : runs)
    results.push_back(run.result);
  ostrel::ResultLocation location;
  location.path = path;
  if (!path.empty())
    location.failure = ostrel::WriteFileAtomically(path, ostrel::FormatRigResult(results, joint, loops));
  if (!location.failure.empty())
    throw InputError("could not write the result to " + location.path + ": " + location.failure);
  return location;
}
}  // namespace

int CalibrateRig(const Options& options)
{
  CheckEveryInput(options);
  std::vector<ChainRun> runs = CalibrateChildren(options);
  ostrel::RigEdges edges;
  std::vector<std::string> frames{runs.front().result.parent_frame};
  for (std::size_t i = 0; i < runs.size(); ++i)
  {
    edges.push_back(EdgeOf(0, static_cast<int>(i) + 1, runs[i].result));
    frames.push_back(runs[i].result.child_frame);
  }
  const ostrel::RigEdges between = RegisterNeighbours(options, runs);
  edges.insert(edges.end(), between.begin(), between.end());

  const std::vector<ostrel::RigLoop> loops = ostrel::CloseLoops(edges);
  for (int child : ostrel::ChildrenLoopsReject(loops))
    ostrel::FailByLoops(runs[child - 1].result.verdict, ostrel::LoopReason(child, loops, frames));
  const ostrel::RigPoses joint = ostrel::SolveRig(static_cast<int>(runs.size()), edges);
  const ostrel::ResultLocation location = SaveRig(options.settings.result_file, runs, joint, loops);

  bool all_pass = true;
  for (const ChainRun& run : runs)
  {
    ShowResult(run, location);
    all_pass = all_pass && run.result.verdict.pass;
  }
  ShowLoops(loops, frames);
  ShowJoint(runs, joint, edges.size());
  std::cerr.flush();
  return all_pass ? kExitDone : kExitVerdictFailed;
}
}  // namespace ostrel_calibrate
