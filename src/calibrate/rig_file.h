#ifndef OSTREL_CALIBRATE_RIG_FILE_H
#define OSTREL_CALIBRATE_RIG_FILE_H

#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/pose.h"

namespace ostrel_calibrate
{
// One child as a rig file lists it.
struct RigFileChild
{
  std::string topic;  // with --bag
  std::string file;   // with PARENT.pcd; relative paths are taken from the rig file's folder
  std::string frame;  // for a PCD file; empty: the file's stem
  std::optional<ostrel::Pose> guess;
};

// Reads a rig file, YAML laid out as docs/rig.md shows:
//   children:
//     - topic: /front_left/points        (or file: front_left.pcd)
//       frame: front_left
//       guess: [x, y, z, roll, pitch, yaw]
// Throws InputError naming the file and line of anything else, a key given twice included.
std::vector<RigFileChild> ReadRigFile(const std::string& path);
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_RIG_FILE_H
