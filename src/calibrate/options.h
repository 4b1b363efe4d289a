#ifndef OSTREL_CALIBRATE_OPTIONS_H
#define OSTREL_CALIBRATE_OPTIONS_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/frontend/parameters.h"

namespace ostrel_calibrate
{
// One child of several: where its clouds come from (a topic of the bag, or a
// PCD file), the frame a PCD file's child is named by, and its own guess.
struct ChildInput
{
  std::string source;
  std::string frame;
  std::optional<ostrel::Pose> guess;   // none: --auto-guess searches it
  int counted_pairs = 0;               // a recording's usable pairs of this child, once counted; 0: not yet
  std::vector<int> recording_pairs{};  // the same in each of several recordings, in order, once counted
  // This child's PCD pair in each scene after the first (--scene): the scene's parent file and its own.
  std::vector<std::pair<std::string, std::string>> more_scenes{};
};

// What the command line asks for. The calibration's values are the node's
// parameters with the node's defaults, except that registration uses every
// core unless told otherwise.
struct Options
{
  ostrel::FrontendSettings settings;
  // Two PCD files, or a bag and its two topics.
  std::string parent_pcd;
  std::string child_pcd;
  std::string bag;
  std::string parent_topic;
  std::string child_topic;
  // PCD files carry no frame names; the report and the result file need them.
  std::string parent_frame = "lidar_parent";
  std::string child_frame = "lidar_child";
  // Several children (from repeated --child-topic, several child files or a
  // rig file), each calibrated against the parent; empty for one child, which
  // the fields above describe.
  std::vector<ChildInput> children;
  std::string rig_file;
  // More scenes of the rig (of each child, where there are several): PCD pairs after the first (--scene), or recordings
  // after the first
  // (--bag again), fed after it in the order given, each a scene of its own for the refinement.
  std::vector<std::pair<std::string, std::string>> more_scenes;  // parent, child PCD file
  // Each --scene's files as given: the parent's, then one per child in the children's order.
  std::vector<std::vector<std::string>> scene_files;
  std::vector<std::string> more_bags;
  bool all = false;                  // go on through the bag once the mean is formed
  int counted_pairs = 0;             // the bag's usable pairs of the two topics, when already counted; 0: not yet
  std::vector<int> recording_pairs;  // the same of each of several recordings, in order, once counted; empty: not yet
  bool help = false;
  std::vector<std::string> warnings;  // values that are most likely not what was meant

  Options() { settings.config.ndt_threads = 0; }
  const ostrel::Config& config() const { return settings.config; }
  bool from_bag() const { return !bag.empty(); }
};

// Reads argv; throws UsageError naming the option or argument that is wrong,
// and for a configuration the calibration refuses, with the node's message.
Options ParseOptions(int argc, const char* const* argv);

std::string UsageText();
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_OPTIONS_H
