/*
 * Takes one parent and one child cloud at a time through calibration and gathers the lines to show
 * the user on the way. Add converts two messages and passes the clouds on to AddClouds, which may
 * hold them until a stack of frames is full and then gives the clouds to the calibration. The
 * stack and the calibration carry over from pair to pair, so the order of the calls matters. The
 * free functions at the end turn a step or the finished result into a report, a result file and
 * closing lines.
 */
#include "ostrel/frontend/pair_step.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "ostrel/core/bounds.h"
#include "ostrel/core/describe_estimate_quality.h"
#include "ostrel/core/motion/describe_motion.h"
#include "ostrel/core/schedule/pair_report.h"
#include "ostrel/core/search/describe_search.h"
#include "ostrel/frontend/incoming_cloud.h"

namespace ostrel
{
namespace
{
UserLines DescribeSearchOutcome(const SearchResult& search)
{
  if (search.credible)
    return {{UserLine::Level::kInfo, DescribeSearch(search)}};
  return {{UserLine::Level::kWarn, DescribeSearch(search)},
          {UserLine::Level::kWarn,
           "No credible mounting found on the first pair: calibrating from the initial guess (x, y, z, roll, "
           "pitch, yaw). The sensors may see too little of one scene, or a scene without structure."}};
}

struct Extent
{
  std::size_t points = 0;
  double span = 0.0;  // the diagonal of the finite points' bounding box (m)
};

Extent ExtentOf(const Cloud& cloud)
{
  Extent extent;
  // The box starts inside out, so the first usable point sets both corners.
  Eigen::Vector3f low = Eigen::Vector3f::Constant(std::numeric_limits<float>::max());
  Eigen::Vector3f high = -low;
  for (const Point& point : cloud)
  {
    if (!IsUsablePoint(point))
      continue;
    ++extent.points;
    low = low.cwiseMin(point.getVector3fMap());
    high = high.cwiseMax(point.getVector3fMap());
  }
  // Without a usable point the corners are still inside out and their difference overflows to
  // infinity, so the span stays 0.
  if (extent.points > 0)
    extent.span = (high - low).cast<double>().norm();
  return extent;
}

// The parent is meant to be the wider, denser view; a child that dwarfs it is
// most often the two topics or files given the other way round.
UserLines WarnIfSwapped(const Cloud& parent, const Cloud& child)
{
  const Extent parent_extent = ExtentOf(parent);
  const Extent child_extent = ExtentOf(child);
  // Both tests must hold: against a parent of 10000 points over 40 m, a child of 20000 points over
  // 30 m is warned about, one of 19999 points or 29 m is not. A parent without points leaves here
  // too, which keeps the ratio below from dividing by zero.
  if (parent_extent.points == 0 || child_extent.points < 2 * parent_extent.points ||
      child_extent.span < 0.75 * parent_extent.span)
    return {};
  char text[512];
  std::snprintf(text, sizeof text,
                "The child cloud (frame '%s') holds %.1f times as many points as the parent's (%zu against %zu) "
                "and spans %.0f m (the parent %.0f m): are parent and child swapped? Either way round "
                "calibrates (the result is the child's pose in the parent's frame), but the parent is usually the "
                "LiDAR with the wider, denser view.",
                child.header.frame_id.c_str(), static_cast<double>(child_extent.points) / parent_extent.points,
                child_extent.points, parent_extent.points, child_extent.span, parent_extent.span);
  return {{UserLine::Level::kWarn, text}};
}

// At the mean: what the pairs it took were made of.
std::string DescribeStacking(const FrameStack& stack)
{
  // A stack counts as one pair however many frames it holds: 20 stacks of 5 frames and 1 single
  // frame are 21 pairs.
  const int pairs = stack.stacked_pairs() + stack.single_pairs();
  return "accumulate_frames: the " + std::to_string(pairs) + " pairs up to the mean were " +
         std::to_string(stack.stacked_pairs()) + " stacks of " + std::to_string(stack.stack_frames()) +
         " frames of each sensor and " + std::to_string(stack.single_pairs()) + " single frames";
}
}  // namespace

PairStep::PairStep(const Config& config)
  : calibration_(config), frame_stack_(config.accumulate_frames, config.ndt_threads)
{
}

PairStepResult PairStep::Add(const CloudMessage& parent_msg, const CloudMessage& child_msg)
{
  Cloud::Ptr parent(new Cloud);
  Cloud::Ptr child(new Cloud);
  // A pair that cannot be calibrated is dropped whole: no report, no output, not counted.
  PairNotes notes;
  // While the calibration is registering, a cloud without usable points is a problem; otherwise
  // only a malformed message is.
  const std::string problem =
      ConvertIncomingPair(parent_msg, child_msg, *parent, *child, calibration_.registering(), &notes);
  if (!problem.empty())
  {
    PairStepResult skipped;
    skipped.skipped = true;
    skipped.lines.push_back({UserLine::Level::kWarn, "Skipping pair: " + problem});
    return skipped;
  }
  // Must come before AddClouds, which takes the clouds as const: the frame names set here are the
  // ones the swap warning and the report print.
  const UserLines said = UseNotes(notes, *parent, *child);
  // Drivers that stamp each point let a moving rig's sweeps be deskewed.
  const PairTimes times{ReadPointTimes(parent_msg), ReadPointTimes(child_msg)};
  // The times are empty for a cloud without a usable "time" field. Otherwise there is one per
  // point, in the row order the points were copied in, so neither may be reordered or thinned
  // without the other.
  PairStepResult step = AddClouds(parent, child, times);
  // What was found while converting is told ahead of what the calibration says about the same
  // pair.
  step.lines.insert(step.lines.begin(), said.begin(), said.end());
  return step;
}

PairStepResult PairStep::AddClouds(const Cloud::ConstPtr& frame_parent, const Cloud::ConstPtr& frame_child,
                                   const PairTimes& frame_times)
{
  PairStepResult step;
  Cloud::ConstPtr parent = frame_parent;
  Cloud::ConstPtr child = frame_child;
  PairTimes times = frame_times;
  // Stacking goes on past the mean too: the merged cloud shows what was calibrated with.
  if (frame_stack_.accumulating())
  {
    // Its info and warnings are fetched before the test for a full stack, so they reach the user
    // even when this pair is held.
    const std::optional<StackedPair> stacked = frame_stack_.Add(parent, child, times.parent, times.child);
    for (const std::string& info : frame_stack_.TakeInfo())
      step.lines.push_back({UserLine::Level::kInfo, info});
    for (const std::string& warning : frame_stack_.TakeWarnings())
      step.lines.push_back({UserLine::Level::kWarn, warning});
    if (!stacked)
    {
      // A held step returns before the calibration sees anything: it has lines, but no outcome,
      // clouds or answer of its own.
      step.held = true;
      return step;
    }
    // From here on the stack stands in for the pair. Clouds and times are replaced together, since
    // the times belong to the stack's points.
    parent = stacked->parent;
    child = stacked->child;
    times = {stacked->parent_times, stacked->child_times};
  }
  // Asked before AddPair, while the count is still that of the earlier pairs. With stacking on,
  // the comparison is between the two stacks, not single frames.
  if (calibration_.count() == 0)
  {
    const UserLines swapped = WarnIfSwapped(*parent, *child);
    step.lines.insert(step.lines.end(), swapped.begin(), swapped.end());
  }
  step.outcome = calibration_.AddPair(parent, child, times);
  if (step.outcome.mean_formed && frame_stack_.accumulating())
    step.lines.push_back({UserLine::Level::kInfo, DescribeStacking(frame_stack_)});
  const PairMotion& motion = step.outcome.motion;
  if (motion.first_seen_moving && motion.since_previous)
    step.lines.push_back({UserLine::Level::kInfo, DescribeMotion(*motion.since_previous, motion.stamp_offset)});
  if (!step.outcome.time_offset_note.empty())
    step.lines.push_back({UserLine::Level::kInfo, step.outcome.time_offset_note});
  for (const std::string& note : step.outcome.notes)
    step.lines.push_back({UserLine::Level::kWarn, note});
  if (step.outcome.search)
  {
    const UserLines search = DescribeSearchOutcome(*step.outcome.search);
    step.lines.insert(step.lines.end(), search.begin(), search.end());
  }
  step.parent = parent;
  step.child = child;
  // Below kRegisteredPairs the answer is this pair's own estimate; from that count on it is the
  // calibration's final transform, whatever this pair gave.
  step.answer = step.outcome.count >= kRegisteredPairs ? calibration_.final_T_parent_child()
                                                       : step.outcome.estimate_T_parent_child;
  return step;
}

UserLines UseNotes(const PairNotes& notes, Cloud& parent, Cloud& child)
{
  // Replaces the message's frame with the name meant for the report. The notes must come from a
  // conversion that succeeded, as ConvertIncomingPair leaves them unfilled when it returns a
  // problem.
  parent.header.frame_id = notes.parent_frame;
  child.header.frame_id = notes.child_frame;
  UserLines lines;
  for (const std::string& warning : notes.warnings)
    lines.push_back({UserLine::Level::kWarn, warning});
  return lines;
}

void WriteReport(std::ostream& out, const PairStepResult& step)
{
  // Needs a step that went through the calibration: AddClouds sets the clouds only at its end, so
  // a skipped or held step has none to take the names from.
  WritePairReport(out, step.outcome, step.parent->header.frame_id, step.child->header.frame_id);
}

UserLines DescribeFinish(const CalibrationResult& result)
{
  UserLines lines{{UserLine::Level::kInfo, DescribeSpread(result.spread)}};
  // A poor spread only adds a warning; the result itself is left as it is.
  if (!IsTrustworthy(result.spread))
    lines.push_back({UserLine::Level::kWarn, SpreadWarning()});
  return lines;
}

ResultLocation SaveResult(const std::string& path, const CalibrationResult& result)
{
  ResultLocation location;
  location.path = path;
  // An empty path writes no file. Otherwise what the write returns is kept in the location, from
  // which the completion lines are later made.
  if (!path.empty())
    location.failure = WriteFileAtomically(path, FormatResult(result));
  return location;
}

std::string StoppedEarly(int pairs_done)
{
  const std::string why = ": no averaged result (the mean is formed at pair " + std::to_string(kRegisteredPairs) +
                          ", which takes " + std::to_string(kRegisteredPairs + 1) + " pairs)";
  // Pairs are numbered from 0, so 3 pairs done ended with pair 2. None done needs its own wording,
  // or the text would name pair -1.
  if (pairs_done == 0)
    return "stopped before the first pair" + why;
  return "stopped after pair " + std::to_string(pairs_done - 1) + why;
}

UserLines CompletionLines(const CalibrationResult& result, const ResultLocation& location)
{
  // The verdict sets one level for the whole block: when it fails, every line is a warning, not
  // just the one that tells of it.
  const UserLine::Level level = result.verdict.pass ? UserLine::Level::kInfo : UserLine::Level::kWarn;
  UserLines lines;
  for (const CompletionLine& line : DescribeCompletion(result, location))
    lines.push_back({level, line.text});
  return lines;
}

UserLines FinalLines(const CalibrationResult& result, const ResultLocation& location)
{
  UserLines lines = CompletionLines(result, location);
  // Compared exactly, without a tolerance: a refinement that moved the pose by the smallest amount
  // counts, and only an unchanged mean is called not refined.
  const bool refined = result.T_parent_child != result.mean_T_parent_child;
  lines.push_back({UserLine::Level::kInfo,
                   refined ? "The per-pair report above shows the mean before refinement; the answer is this "
                             "block's pose, which the result file, the live transform and the merged cloud carry."
                           : "The per-pair report above shows the mean, which is this block's pose (not refined), "
                             "the one the result file, the live transform and the merged cloud carry."});
  return lines;
}
}  // namespace ostrel
