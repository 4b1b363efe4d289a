#include "rig_run.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>

#include <unistd.h>

#include "chain.h"
#include "errors.h"
#include "feeds.h"
#include "ostrel/core/pose.h"
#include "ostrel/core/quiet_pcl.h"
#include "ostrel/core/refinement/describe_refinement.h"
#include "ostrel/core/refinement/refinement.h"
#include "ostrel/core/registration/worker_pool.h"
#include "ostrel/core/result/report.h"
#include "ostrel/core/rig/describe_rig.h"
#include "ostrel/core/rig/rig.h"
#include "ostrel/core/verdict/describe_verdict.h"
#include "ostrel/core/verdict/verdict.h"
#include "ostrel/frontend/incoming_cloud.h"
#include "ostrel/frontend/pair_step.h"
#include "progress.h"
#include "recording.h"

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
  one.counted_pairs = child.counted_pairs;
  one.recording_pairs = child.recording_pairs;
  one.more_scenes = child.more_scenes;
  return one;
}

std::string Figures(double cm, double deg)
{
  char text[64];
  std::snprintf(text, sizeof text, "%.2f cm, %.3f deg", cm, deg);
  return text;
}

void ShowLoops(const std::vector<ostrel::RigLoop>& loops, const ostrel::RigBlame& blame,
               const std::vector<std::string>& frames)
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
  for (const ostrel::RigBlame::Singled& singled : blame.singled)
    std::cerr << "  " << frames[singled.child] << " fails by its OPEN loop with " << frames[singled.partner]
              << ": the rest of the rig agrees with " << frames[singled.partner]
              << "'s calibration and the edge between them, not with " << frames[singled.child] << "'s\n";
  for (const auto& [a, b] : blame.edges)
    std::cerr << "  the edge " << frames[a] << " - " << frames[b] << " is left out of the joint solve: its loop is "
              << "OPEN, and the rest of the rig agrees with both children's calibrations, not with the edge\n";
}

ostrel::RigPoses PairwiseAnswers(const std::vector<ChainRun>& runs)
{
  ostrel::RigPoses answers;
  for (const ChainRun& run : runs)
    answers.push_back(run.result.T_parent_child);
  return answers;
}

void ShowJoint(const std::vector<ChainRun>& runs, const ostrel::RigPoses& pairwise_answers,
               const ostrel::RigPoses& joint, std::size_t edges)
{
  std::cerr << "Joint solve (parent fixed, " << edges << " edges):\n";
  for (std::size_t i = 0; i < runs.size(); ++i)
  {
    const Eigen::Matrix4f& pairwise = pairwise_answers[i];
    std::cerr << "  " << runs[i].result.child_frame << ": "
              << Figures(100.0 * ostrel::TranslationBetween(pairwise, joint[i]),
                         ostrel::RotationBetween(pairwise, joint[i]) * 180.0 / M_PI)
              << " from its calibration against the parent\n";
  }
}

// A recording's children name their own frames: two of one name would be published at two poses,
// and a topic that repeats another's clouds would pass at its pose. Said before any is calibrated,
// from each child's first usable pair. (PCD children are named on the command line, and told apart there.)
void CheckChildrenDiffer(const Options& options, const std::vector<PairCount>& counts)
{
  const auto frame_of = [](const ostrel::CloudPairing::CloudMsg& cloud, const char* fallback) {
    return ostrel::UsableFrameName(cloud->frame_id, fallback);
  };
  for (std::size_t i = 0; i < counts.size(); ++i)
  {
    const PairCount& first = counts[i];
    const std::string& topic = options.children[i].source;
    if (!first.first_child)
      continue;  // no usable pair: its calibration says so
    const std::string child_frame = frame_of(first.first_child, ostrel::kDefaultChildFrame);
    const std::string frame = "'" + ostrel::PrintableText(child_frame) + "'";
    if (child_frame == frame_of(first.first_parent, ostrel::kDefaultParentFrame))
      throw InputError(options.bag + ": child topic " + topic + " names its clouds' frame " + frame +
                       ", as the parent's do: one frame cannot be published at two poses");
    if (first.first_child->data == first.first_parent->data)
      throw InputError(options.bag + ": child topic " + topic +
                       " holds the parent's clouds byte for byte: a "
                       "sensor cannot be calibrated against itself");
    for (std::size_t j = 0; j < i; ++j)
    {
      if (!counts[j].first_child)
        continue;
      const std::string& other = options.children[j].source;
      if (frame_of(counts[j].first_child, ostrel::kDefaultChildFrame) == child_frame)
        throw InputError(options.bag + ": child topics " + other + " and " + topic +
                         " both name their clouds' "
                         "frame " +
                         frame + ": one frame cannot be published at two poses");
      if (counts[j].first_child->data == first.first_child->data)
        throw InputError(options.bag + ": child topics " + other + " and " + topic +
                         " hold the same clouds byte "
                         "for byte: every child needs a sensor of its own");
    }
  }
}

// A later recording names a child's clouds as the first did, or it is not of the same rig: said before any
// child is calibrated, naming both, as one child's calibration says it.
void CheckSameFramesAsFirst(const Options& options, const std::string& recording, const std::string& topic,
                            const PairCount& first, const PairCount& later)
{
  if (!first.first_child || !later.first_child)
    return;
  const auto names = [](const PairCount& count) {
    return "'" + ostrel::PrintableText(count.first_parent->frame_id) + "' and '" +
           ostrel::PrintableText(count.first_child->frame_id) + "'";
  };
  if (first.first_parent->frame_id == later.first_parent->frame_id &&
      first.first_child->frame_id == later.first_child->frame_id)
    return;
  throw InputError(recording + " names the clouds of " + options.parent_topic + " and " + topic + " " + names(later) +
                   ", " + options.bag + " " + names(first) +
                   ": several recordings are calibrated together only as scenes of one rig");
}

// Several recordings of the rig: every later one read once for all the children, each child's clouds named
// as in the first, and every child with enough usable pairs in them together (each recording's count said).
// Each child's counts are kept in the options returned, for its calibration not to count them again.
Options CheckMoreRecordings(const Options& options, const std::vector<std::string>& topics,
                            const std::vector<PairCount>& first_counts)
{
  const int frames = FramesPerPair(options);
  std::vector<std::vector<int>> held(topics.size());  // per child, per recording: whole pairs of the schedule
  std::vector<std::string> counted(topics.size());
  Options checked = options;
  const auto count = [&](const std::string& bag, const std::vector<PairCount>& counts) {
    for (std::size_t i = 0; i < topics.size(); ++i)
    {
      checked.children[i].recording_pairs.push_back(counts[i].usable);
      held[i].push_back(counts[i].usable / frames);
      counted[i] += (counted[i].empty() ? "" : ", ") + bag + " " + std::to_string(held[i].back());
    }
  };
  count(options.bag, first_counts);
  for (const std::string& bag : options.more_bags)
  {
    const std::vector<PairCount> counts =
        Recording(bag, options.parent_topic, topics)
            .CountUsablePairsOfEach(kPairsForMean * frames, options.settings.max_waiting_bytes());
    for (std::size_t i = 0; i < topics.size(); ++i)
      CheckSameFramesAsFirst(options, bag, topics[i], first_counts[i], counts[i]);
    count(bag, counts);
  }
  for (std::size_t i = 0; i < topics.size(); ++i)
  {
    int together = 0;
    for (int pairs : held[i])
      together += pairs;
    if (together < kPairsForMean)
      throw InputError(TooFewPairsTogether(options.parent_topic, topics[i], counted[i], frames));
  }
  return checked;
}

// A missing file or topic of the last child, a file that holds no usable cloud, children that
// cannot be told apart or a topic too silent to calibrate with is said before the first child's
// calibration, not after it. A recording is read once for all its children, and each child's
// count of pairs kept in the options returned, for its calibration not to count them again.
Options CheckEveryInput(const Options& options)
{
  if (!options.from_bag())
  {
    for (const ChildInput& child : options.children)
    {
      ReadPcdPair(options.parent_pcd, options.parent_frame, child.source, child.frame);
      for (const auto& [parent, scene_child] : child.more_scenes)
        ReadPcdPair(parent, options.parent_frame, scene_child, child.frame);
    }
    return options;
  }
  std::vector<std::string> topics;
  for (const ChildInput& child : options.children)
    topics.push_back(child.source);
  const Recording recording(options.bag, options.parent_topic, topics);
  const int frames = FramesPerPair(options);
  const std::vector<PairCount> counts = recording.CountUsablePairsOfEach(options.all ? INT_MAX : kPairsForMean * frames,
                                                                         options.settings.max_waiting_bytes());
  CheckChildrenDiffer(options, counts);
  if (!options.more_bags.empty())
    return CheckMoreRecordings(options, topics, counts);
  Options checked = options;
  for (std::size_t i = 0; i < topics.size(); ++i)
  {
    if (counts[i].usable < kPairsForMean * frames)
      throw InputError(TooFewPairs(options.bag, counts[i], options.parent_topic, topics[i], frames));
    checked.children[i].counted_pairs = counts[i].usable;
  }
  return checked;
}

// What a child calibrated beside others writes, held until the children before it are shown, and how it ended.
struct HeldChild
{
  std::ostringstream report;
  std::ostringstream log;
  ChainRun run;
  bool calibrated = false;
  std::string failure;       // why its input failed on the way, when it did
  std::exception_ptr fatal;  // anything else that ended it: the rig ends with it
  bool finished = false;
};

// Every child against the parent, as one child is calibrated, side by side within the thread budget. Each
// report comes after its header line, in the children's order: the first child's as it runs, each other's
// once those before it are shown. A child whose input fails on the way (a damaged message past the first
// check) is left out and said in `failures`: the others' results stand. `calibrated` holds the children
// that were.
std::vector<ChainRun> CalibrateChildren(const Options& options, std::vector<ChildInput>& calibrated,
                                        std::vector<std::string>& failures)
{
  const std::vector<ChildInput>& children = options.children;
  const int count = static_cast<int>(children.size());
  // How many children go side by side, for the progress.
  const int workers = std::max(1, std::min(count, ostrel::ResolveThreadCount(options.config().ndt_threads)));
  // Which children overlap is known only once they are calibrated: every two of them are counted, side by
  // side on the threads the edges get (more than the cores the process may use take turns on them).
  const int edges = count * (count - 1) / 2;
  const int edge_threads = std::min(ostrel::ResolveThreadCount(options.config().ndt_threads), ostrel::UsableCores());
  const auto which = [&](int i) {
    return std::to_string(i + 1) + " of " + std::to_string(count) + ": " + children[i].source;
  };
  std::vector<HeldChild> held(count);
  std::mutex showing;
  int shown = 0;
  std::exception_ptr fatal;
  // Side by side, the rig's progress is one line, live while any child runs.
  std::optional<RigProgress> rig_progress;
  if (workers > 1)
    rig_progress.emplace(std::cerr, isatty(STDERR_FILENO) == 1, count, kPairsForMean, showing);
  // Under `showing`: the first child's went out as it came.
  const auto show_finished = [&] {
    for (; shown < count && held[shown].finished && !fatal; ++shown)
    {
      HeldChild& child = held[shown];
      if (shown > 0)
      {
        if (rig_progress)
          rig_progress->EndLine();
        std::cout << child.report.str();
        std::cerr << child.log.str();
        if (!std::cout.flush() && child.calibrated)
        {
          child.calibrated = false;
          child.failure = "could not write the report to standard output";
          std::cerr << "ostrel_calibrate: " << child.failure << "\n";
        }
      }
      fatal = child.fatal;
    }
  };
  ostrel::WorkerPool(ostrel::ResolveThreadCount(options.config().ndt_threads)).ForEachItem(count, [&](int i, int) {
    HeldChild& child = held[i];
    std::ostream& report = i == 0 ? std::cout : child.report;
    std::ostream& log = i == 0 ? std::cerr : child.log;
    report << "=== child " << which(i) << " ===\n";
    log << "Child " << which(i) << "\n";
    try
    {
      // The children go `workers` at a time in their order: each later round takes about as long as this one.
      const LaterWork later{(count - 1) / workers - i / workers, edges, edge_threads};
      child.run =
          RunChain(ForChild(options, children[i]), report, log, later, rig_progress ? &*rig_progress : nullptr, i);
      child.calibrated = true;
    }
    catch (const InputError& error)
    {
      child.failure = error.what();
      log << "ostrel_calibrate: " << child.failure << "\n";
    }
    catch (...)
    {
      child.fatal = std::current_exception();
    }
    // Also a child that ended before its schedule began gives the line up.
    if (rig_progress)
      rig_progress->ChildDone(i);
    const std::lock_guard<std::mutex> lock(showing);
    child.finished = true;
    show_finished();
  });
  if (fatal)
    std::rethrow_exception(fatal);
  std::vector<ChainRun> runs;
  for (int i = 0; i < count; ++i)
  {
    if (held[i].calibrated)
    {
      runs.push_back(held[i].run);
      calibrated.push_back(children[i]);
    }
    else
      failures.push_back("child " + which(i) + " could not be calibrated: " + held[i].failure);
  }
  if (runs.empty())
    throw InputError("no child could be calibrated");
  return runs;
}

// Whether the rig may still hold a child's calibration: it passed, or failed only for what its scene leaves free.
bool UsableInTheRig(const ChainRun& run)
{
  return run.result.verdict.pass || !run.result.verdict.reasons_if_pinned.empty();
}

// Where child `index`'s edges start: along what its scene leaves free, at its own guess, where it was
// given one and not searched for.
Eigen::Matrix4f EdgeStartOf(const Options& options, const std::vector<ChainRun>& runs, std::size_t index)
{
  const ChildInput& child = options.children[index];
  std::optional<Eigen::Matrix4f> guess;
  if (!options.config().auto_guess)
    guess = ostrel::PoseMatrix(child.guess ? *child.guess : options.config().initial_guess);
  return ostrel::EdgeStart(runs[index].result, guess);
}

// The two children's clouds in every scene both took a pair in, in the scenes' order: where the rig stood
// in one, the pairs their means were judged on.
void SharedScenes(const ChainRun& a, const ChainRun& b, std::vector<ostrel::Cloud::ConstPtr>& a_clouds,
                  std::vector<ostrel::Cloud::ConstPtr>& b_clouds)
{
  for (std::size_t scene = 0; scene < std::min(a.scenes.size(), b.scenes.size()); ++scene)
    if (a.scenes[scene].child && b.scenes[scene].child)
    {
      a_clouds.push_back(a.scenes[scene].child);
      b_clouds.push_back(b.scenes[scene].child);
    }
  if (a_clouds.empty())
  {
    a_clouds.push_back(a.child);
    b_clouds.push_back(b.child);
  }
}

// How an edge of several places was measured: its refinement keeps one of places whose views look alike.
std::string SceneNote(int places, int refined)
{
  const std::string note = " (the mean of " + std::to_string(places) + " scenes, refined on ";
  return note + (refined == places ? "all)" : std::to_string(refined) + ": the others look alike)");
}

// The edges between children: every two the rig may hold whose views overlap, registered side by side
// within the thread budget (each refinement runs on one thread), then said in order.
ostrel::RigEdges RegisterNeighbours(const Options& options, const std::vector<ChainRun>& runs)
{
  std::vector<std::pair<int, int>> pairs;
  for (std::size_t a = 0; a < runs.size(); ++a)
    for (std::size_t b = a + 1; b < runs.size(); ++b)
      if (UsableInTheRig(runs[a]) && UsableInTheRig(runs[b]))
        pairs.emplace_back(static_cast<int>(a), static_cast<int>(b));
  std::vector<ostrel::NeighbourRegistration> registered(pairs.size());
  std::vector<int> scenes(pairs.size(), 1);
  const int threads = ostrel::ResolveThreadCount(options.config().ndt_threads);
  ostrel::WorkerPool(threads).ForEachItem(static_cast<int>(pairs.size()), [&](int item, int) {
    const ChainRun& a = runs[pairs[item].first];
    const ChainRun& b = runs[pairs[item].second];
    const Eigen::Matrix4f T_a_b =
        EdgeStartOf(options, runs, pairs[item].first).inverse() * EdgeStartOf(options, runs, pairs[item].second);
    std::vector<ostrel::Cloud::ConstPtr> a_clouds;
    std::vector<ostrel::Cloud::ConstPtr> b_clouds;
    SharedScenes(a, b, a_clouds, b_clouds);
    registered[item] =
        ostrel::RegisterNeighbourInScenes(a_clouds, b_clouds, T_a_b, options.config().voxel_size, threads);
    scenes[item] = static_cast<int>(a_clouds.size());
  });
  ostrel::RigEdges edges;
  for (std::size_t item = 0; item < pairs.size(); ++item)
  {
    const ostrel::NeighbourRegistration& between = registered[item];
    if (!between.refinement)
      continue;
    const auto [a, b] = pairs[item];
    std::cerr << "Edge " << runs[a].result.child_frame << " - " << runs[b].result.child_frame << "\n"
              << "  each observes " << ostrel::FormatNumber("%.0f", 100.0 * between.a_sees) << " % and "
              << ostrel::FormatNumber("%.0f", 100.0 * between.b_sees) << " % of the other's points"
              << (scenes[item] > 1 ? SceneNote(scenes[item], between.refinement->scenes) : "") << "; "
              << ostrel::DescribeBounds(*between.refinement) << "\n";
    if (!between.usable())
    {
      std::cerr << "  not used: " << ostrel::DescribeRefinement(*between.refinement) << "\n";
      continue;
    }
    edges.push_back(between.EdgeOf(a + 1, b + 1));
    if (!edges.back().pinned)
      std::cerr << "  in the joint solve only: its scene does not pin it, so it closes no loop\n";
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

int CalibrateRig(const Options& given)
{
  const Options rig = CheckEveryInput(given);
  Options options = rig;
  std::vector<std::string> failures;
  options.children.clear();
  std::vector<ChainRun> runs = CalibrateChildren(rig, options.children, failures);
  ostrel::RigEdges edges;
  std::vector<std::string> frames{runs.front().result.parent_frame};
  for (std::size_t i = 0; i < runs.size(); ++i)
  {
    edges.push_back(ostrel::EdgeOf(0, static_cast<int>(i) + 1, runs[i].result));
    frames.push_back(runs[i].result.child_frame);
  }
  const ostrel::RigEdges between = RegisterNeighbours(options, runs);
  edges.insert(edges.end(), between.begin(), between.end());

  const ostrel::RigPoses pairwise = PairwiseAnswers(runs);
  std::vector<ostrel::CalibrationResult> results;
  for (const ChainRun& run : runs)
    results.push_back(run.result);
  const ostrel::RigJudgement judged = ostrel::JudgeRig(edges, frames, results);
  for (std::size_t i = 0; i < runs.size(); ++i)
    runs[i].result = results[i];
  const std::vector<ostrel::RigLoop>& loops = judged.loops;
  const ostrel::RigSolution& solution = judged.solution;
  const ostrel::ResultLocation location = SaveRig(options.settings.result_file, runs, solution.poses, loops);

  bool all_pass = true;
  for (const ChainRun& run : runs)
  {
    ShowResult(run, location);
    all_pass = all_pass && run.result.verdict.pass;
  }
  ShowLoops(loops, judged.blame, frames);
  ShowJoint(runs, pairwise, solution.poses, judged.solved.size());
  for (const std::string& failure : failures)
    std::cerr << failure << "; the result holds the other children\n";
  std::cerr.flush();
  return all_pass && failures.empty() ? kExitDone : kExitVerdictFailed;
}
}  // namespace ostrel_calibrate
