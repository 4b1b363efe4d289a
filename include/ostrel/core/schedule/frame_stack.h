#ifndef OSTREL_CORE_SCHEDULE_FRAME_STACK_H
#define OSTREL_CORE_SCHEDULE_FRAME_STACK_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/motion/ego_motion.h"
#include "ostrel/core/registration/registration.h"

namespace ostrel
{
// Beyond two seconds of frames a non-repetitive sensor's view is as full as it gets.
constexpr int kMaxAutoFrames = 20;
// The view has stopped filling in once a frame adds fewer cells than this share of those already filled.
constexpr double kCoverageGrowth = 0.02;
// A sensor's frames fill in its view, and are stacked, when the first stack
// fills this share more cells than its first frame: a non-repetitive one's
// fill several times as many, a spinning one's only the few its noise moves
// across a cell's edge.
constexpr double kFillingIn = 0.25;

// "auto", or the number: how accumulate_frames is written.
std::string ShowAccumulateFrames(int frames);
// The value of "auto" or of a number written in digits alone (in range or
// not: FindConfigProblem says so); none for any other text.
std::optional<int> ParseAccumulateFrames(const std::string& text);

// The degree-wide cells of azimuth and elevation, seen from a sensor, in which
// its clouds (in its own frame) have returned a point: how much of its view they cover.
class ViewCoverage
{
public:
  ViewCoverage();
  // Returns how many cells the cloud filled that were empty.
  std::size_t Add(const Cloud& cloud);
  std::size_t cells() const { return filled_cells_; }

private:
  std::vector<bool> filled_;
  std::size_t filled_cells_ = 0;
};

// One pair of clouds for the calibration schedule: the frames stacked, or one alone.
struct StackedPair
{
  Cloud::ConstPtr parent;
  Cloud::ConstPtr child;
  // A lone frame's per-point times (ego_motion.h); a stack of frames stood still and has none.
  PointTimes parent_times;
  PointTimes child_times;
  int frames = 1;
};

// How one sensor's view filled in over the first stack.
struct ViewFilling
{
  std::size_t cells = 0;              // degree-wide cells its stack fills
  std::size_t first_frame_cells = 0;  // those its first frame filled
  bool stacked = true;                // its frames are stacked (else its latest frame alone: they repeat)
};

// What the first stack decided: how many frames a pair stacks, and whose.
struct StackingDecision
{
  bool automatic = false;  // accumulate_frames auto
  int frames = 1;
  ViewFilling child;
  ViewFilling parent;
};

// Stacks consecutive frames of both sensors into one pair while the rig stands
// still: a sparse or non-repetitive LiDAR's frame covers its view unevenly,
// and the frames of a second fill it in. The clouds are stacked as they are,
// in each sensor's own frame, the stack taking the last frame's header; a
// sensor whose frames repeat (a spinning one: its first stack fills hardly
// more of its view than its first frame, kFillingIn) gives its latest frame alone. Once a
// stack shows the rig moving between its first frame and its last, stacking
// stops: from then on every frame is a pair of its own. With auto, the first
// stack grows while either sensor's view still fills in, frame by frame: the
// sparse one may be the parent as well as the child.
class FrameStack
{
public:
  // `frames`: accumulate_frames (kAutoFrames, or 1 to kMaxAccumulatedFrames); `threads` of the motion check.
  FrameStack(int frames, int threads);

  // Takes the next frame of each sensor. Returns the pair to calibrate with
  // once one is complete, none while the stack fills. A frame whose stamps
  // are those of the frame before (one pair handed in again and again) adds
  // nothing new: the stack is complete with what it holds.
  std::optional<StackedPair> Add(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child,
                                 const PointTimes& parent_times = {}, const PointTimes& child_times = {});

  // Frames a pair stacks: accumulate_frames, or for auto what the sensors'
  // coverage picked (1 until then); 1 once the rig was seen moving.
  int frames_per_pair() const { return stopped_ ? 1 : frames_; }
  // The frames of a stack, whether or not stacking has stopped.
  int stack_frames() const { return frames_; }
  bool accumulating() const { return requested_ != 1; }
  // Pairs handed out so far that held more than one frame, and those that held one.
  int stacked_pairs() const { return stacked_pairs_; }
  int single_pairs() const { return single_pairs_; }
  // What to say once: how many frames auto picked, and (a warning) that the rig moves.
  std::vector<std::string> TakeInfo();
  std::vector<std::string> TakeWarnings();

private:
  struct Frame
  {
    Cloud::ConstPtr parent;
    Cloud::ConstPtr child;
    PointTimes parent_times;
    PointTimes child_times;
  };

  int requested_;
  int frames_;
  int threads_;
  bool deciding_;          // auto, and the first stack is still measuring the child's coverage
  bool measuring_ = true;  // the first stack, whose coverage decides which sensors stack
  bool stack_parent_ = true;
  bool stack_child_ = true;
  std::size_t parent_first_cells_ = 0;
  std::size_t child_first_cells_ = 0;
  bool stopped_ = false;
  std::vector<Frame> stack_;
  ViewCoverage child_coverage_;
  ViewCoverage parent_coverage_;
  int stacked_pairs_ = 0;
  int single_pairs_ = 0;
  std::vector<std::string> info_;
  std::vector<std::string> warnings_;

  // Whether `frame` grows the child's coverage, or the parent's, enough to belong to the first stack of auto.
  bool GrowsCoverage(const Frame& frame);
  // From the first stack's coverage: which sensors' frames fill in their views, and so are stacked.
  void DecideWhatStacks();
  // The frames as one pair, unless the rig moved between the first and the
  // last: then stacking stops and the last frame is the pair.
  StackedPair Emit(std::vector<Frame> frames);
  StackedPair Single(const Frame& frame);
};
}  // namespace ostrel

#endif  // OSTREL_CORE_SCHEDULE_FRAME_STACK_H
