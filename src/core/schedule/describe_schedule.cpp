/*
 * Words the messages about a parent cloud that does not suit the NDT grid and about what
 * FrameStack decides. The functions judge nothing: each turns settled facts into a string and
 * returns it. The two parent notes share ParentGridNote, while the two stacking texts are
 * formatted into fixed buffers, where snprintf would cut a longer text short instead of
 * overrunning. FrameStack queues the stacking texts until its caller takes them.
 */
#include "ostrel/core/schedule/describe_schedule.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "ostrel/core/result/report.h"

namespace ostrel
{
namespace
{
// "parent cloud (frame 'top') <before> ndt_resolution 1 m <after>".
std::string ParentGridNote(const Cloud& parent, const char* before, double ndt_resolution, const char* after)
{
  std::ostringstream note;
  // The stream's default format drops trailing zeros: 1.0 prints as "1" and 0.5 as "0.5".
  note << "parent cloud (frame '" << PrintableText(parent.header.frame_id) << "') " << before << " ndt_resolution "
       << ndt_resolution << " m " << after;
  return note.str();
}

const char* Stacked(const ViewFilling& view)
{
  return view.stacked ? "stacked" : "its latest frame alone (its frames repeat)";
}
}  // namespace

std::string DescribeCroppedParent(const Cloud& parent, double ndt_resolution)
{
  return ParentGridNote(parent, "spans more cells of", ndt_resolution,
                        "than an NDT grid can index: it is registered against only around "
                        "the child. A larger ndt_resolution keeps all of it");
}

std::string DescribeParentWithoutCells(const Cloud& parent, double ndt_resolution)
{
  return ParentGridNote(parent, "has no cell of", ndt_resolution,
                        "with enough points for NDT: such a pair is not registered and the "
                        "estimate stays where it was. A larger ndt_resolution, or a denser "
                        "parent, helps");
}

std::string DescribeStackingDecision(const StackingDecision& decision)
{
  char text[480];
  // The arguments follow the text's order, child before parent. With automatic set and 7 frames it
  // begins "accumulate_frames auto: 7 frames a pair".
  std::snprintf(text, sizeof text,
                "accumulate_frames%s: %d frame%s a pair while the rig stands still%s; the child's view fills %zu "
                "degree-wide cells (one frame %zu): %s; the parent's %zu (one frame %zu): %s",
                decision.automatic ? " auto" : "", decision.frames, decision.frames == 1 ? "" : "s",
                decision.automatic ? ", once the sensors' views stop filling in" : "", decision.child.cells,
                decision.child.first_frame_cells, Stacked(decision.child), decision.parent.cells,
                decision.parent.first_frame_cells, Stacked(decision.parent));
  return text;
}

std::string DescribeStackingStopped(const RigMotion& motion, std::size_t frames)
{
  char text[400];
  // turn_rate is in radians per second and is shown in degrees: 0.1 becomes 5.7 deg/s.
  std::snprintf(text, sizeof text,
                "The rig moves (%.2f m/s, turning %.1f deg/s over the %zu frames of a stack): accumulate_frames "
                "stops stacking, and every pair is one frame from here on. Frames are stacked only while the rig "
                "stands still",
                motion.speed, motion.turn_rate * 180.0 / M_PI, frames);
  return text;
}
}  // namespace ostrel
