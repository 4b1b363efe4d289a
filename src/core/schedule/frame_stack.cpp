#include "ostrel/core/schedule/frame_stack.h"

#include <algorithm>
#include <cmath>

#include "ostrel/core/bounds.h"
#include "ostrel/core/pose.h"
#include "ostrel/core/schedule/describe_schedule.h"

namespace ostrel
{
namespace
{
constexpr int kAzimuthCells = 360;
constexpr int kElevationCells = 180;

// The degree an angle (deg) falls in, taken to a hundredth first: a beam that
// lies on a cell's edge keeps to one side of it however float rounds its
// points, rather than filling a cell more with each frame while the view stays as it was.
int CellOf(double degrees)
{
  return static_cast<int>(std::floor(std::round(degrees * 100.0) / 100.0));
}

bool SameStamps(const Cloud& a_parent, const Cloud& a_child, const Cloud& b_parent, const Cloud& b_child)
{
  return a_parent.header.stamp == b_parent.header.stamp && a_child.header.stamp == b_child.header.stamp;
}

// The frames' clouds of one sensor as one cloud, with the last frame's header.
template <typename Member>
Cloud::Ptr StackClouds(const std::vector<Member>& frames, Cloud::ConstPtr Member::*cloud)
{
  std::size_t points = 0;
  for (const Member& frame : frames)
    points += (frame.*cloud)->size();
  Cloud::Ptr stacked(new Cloud);
  stacked->reserve(points);
  for (const Member& frame : frames)
    *stacked += *(frame.*cloud);
  stacked->header = (frames.back().*cloud)->header;
  return stacked;
}
}  // namespace

std::string ShowAccumulateFrames(int frames)
{
  return frames == kAutoFrames ? "auto" : std::to_string(frames);
}

std::optional<int> ParseAccumulateFrames(const std::string& text)
{
  if (text == "auto")
    return kAutoFrames;
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoi(text);
}

ViewCoverage::ViewCoverage() : filled_(static_cast<std::size_t>(kAzimuthCells) * kElevationCells, false) {}

std::size_t ViewCoverage::Add(const Cloud& cloud)
{
  std::size_t added = 0;
  for (const Point& point : cloud)
  {
    if (!IsUsablePoint(point) || (point.x == 0.0f && point.y == 0.0f && point.z == 0.0f))
      continue;
    const double azimuth = std::atan2(point.y, point.x) * kDegreesPerRadian + 180.0;
    const double elevation = std::atan2(point.z, std::hypot(point.x, point.y)) * kDegreesPerRadian + 90.0;
    const int column = std::clamp(CellOf(azimuth), 0, kAzimuthCells - 1);
    const int row = std::clamp(CellOf(elevation), 0, kElevationCells - 1);
    const std::size_t cell = static_cast<std::size_t>(row) * kAzimuthCells + column;
    if (!filled_[cell])
    {
      filled_[cell] = true;
      ++added;
    }
  }
  filled_cells_ += added;
  return added;
}

FrameStack::FrameStack(int frames, int threads)
  : requested_(frames), frames_(frames == kAutoFrames ? 1 : frames), threads_(threads), deciding_(frames == kAutoFrames)
{
}

std::optional<StackedPair> FrameStack::Add(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child,
                                           const PointTimes& parent_times, const PointTimes& child_times)
{
  Frame frame{parent, child, parent_times, child_times};
  if (!accumulating() || stopped_)
    return Single(frame);
  if (!stack_.empty() && SameStamps(*parent, *child, *stack_.back().parent, *stack_.back().child))
    return Emit(stack_);
  const bool grows = measuring_ && (GrowsCoverage(frame) || stack_.empty());
  if (deciding_)
  {
    if (grows && static_cast<int>(stack_.size()) < kMaxAutoFrames)
    {
      stack_.push_back(frame);
      return std::nullopt;
    }
    deciding_ = false;
    frames_ = static_cast<int>(stack_.size());
    DecideWhatStacks();
    std::vector<Frame> first(stack_.begin(), stack_.end());
    stack_.assign(1, frame);
    return Emit(std::move(first));
  }
  stack_.push_back(frame);
  if (static_cast<int>(stack_.size()) < frames_)
    return std::nullopt;
  // A frame carried over from auto's measuring can leave one more than a stack: the oldest go first.
  std::vector<Frame> full(stack_.begin(), stack_.begin() + frames_);
  stack_.erase(stack_.begin(), stack_.begin() + frames_);
  return Emit(std::move(full));
}

void FrameStack::DecideWhatStacks()
{
  measuring_ = false;
  // A sensor that lays its rays where it did before fills no more of its view
  // with more frames than its noise spills over the cells' edges: its copies
  // would only pile up along each ray, where the neighbours of a point would
  // no longer show the surface it lies on.
  const auto fills_in = [](const ViewCoverage& coverage, std::size_t first_frame_cells) {
    return static_cast<double>(coverage.cells()) >= (1.0 + kFillingIn) * static_cast<double>(first_frame_cells);
  };
  stack_parent_ = fills_in(parent_coverage_, parent_first_cells_);
  stack_child_ = fills_in(child_coverage_, child_first_cells_);
  StackingDecision decision;
  decision.automatic = requested_ == kAutoFrames;
  decision.frames = frames_;
  decision.child = {child_coverage_.cells(), child_first_cells_, stack_child_};
  decision.parent = {parent_coverage_.cells(), parent_first_cells_, stack_parent_};
  info_.push_back(DescribeStackingDecision(decision));
}

bool FrameStack::GrowsCoverage(const Frame& frame)
{
  // Both views are measured, each adding its cells: either may be the sparse one.
  const auto grows = [](ViewCoverage& coverage, const Cloud& cloud) {
    const std::size_t before = coverage.cells();
    const std::size_t added = coverage.Add(cloud);
    return added > 0 && static_cast<double>(added) >= kCoverageGrowth * static_cast<double>(before);
  };
  const bool child_grows = grows(child_coverage_, *frame.child);
  const bool parent_grows = grows(parent_coverage_, *frame.parent);
  if (stack_.empty())
  {
    child_first_cells_ = child_coverage_.cells();
    parent_first_cells_ = parent_coverage_.cells();
  }
  return child_grows || parent_grows;
}

StackedPair FrameStack::Emit(std::vector<Frame> frames)
{
  if (frames.size() == 1)
    return Single(frames.front());
  // Only a rig standing still lets frames of one sensor lie on each other.
  EgoMotionTracker tracker(threads_);
  tracker.Track(frames.front().parent);
  const std::optional<RigMotion> motion = tracker.Track(frames.back().parent);
  if (motion && IsMoving(*motion))
  {
    stopped_ = true;
    stack_.clear();
    warnings_.push_back(DescribeStackingStopped(*motion, frames.size()));
    return Single(frames.back());
  }
  if (measuring_)
    DecideWhatStacks();
  StackedPair pair;
  pair.parent = stack_parent_ ? StackClouds(frames, &Frame::parent) : frames.back().parent;
  pair.child = stack_child_ ? StackClouds(frames, &Frame::child) : frames.back().child;
  pair.frames = static_cast<int>(frames.size());
  ++stacked_pairs_;
  return pair;
}

StackedPair FrameStack::Single(const Frame& frame)
{
  ++single_pairs_;
  return {frame.parent, frame.child, frame.parent_times, frame.child_times, 1};
}

std::vector<std::string> FrameStack::TakeInfo()
{
  std::vector<std::string> taken;
  taken.swap(info_);
  return taken;
}

std::vector<std::string> FrameStack::TakeWarnings()
{
  std::vector<std::string> taken;
  taken.swap(warnings_);
  return taken;
}
}  // namespace ostrel
