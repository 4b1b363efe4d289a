// libFuzzer entry point over the recording readers of ostrel_calibrate --bag:
// any bytes as a recording with the topics /parent and /child, its kind (ROS 1
// bag, MCAP, sqlite3) taken from its content as the command takes it, read,
// paired and judged as a calibration would before it starts. Whatever is wrong
// must come out as an InputError, never a crash or a hang. corpus-bag and
// corpus-ros2 hold the seeds of each kind.

#include <climits>
#include <cstddef>
#include <cstdint>

#include <pcl/console/print.h>

#include "errors.h"
#include "recording.h"
#include "temporary_input.h"

namespace
{
void ReadOddPath(const char* path)
{
  const ostrel_calibrate::Recording recording(path, "/parent", "/child");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  static const std::string path = [] {
    pcl::console::setVerbosityLevel(pcl::console::L_ERROR);
    return ostrel_fuzz::TemporaryPath(".bag");
  }();
  static const bool odd_paths_refused = [] {
    ostrel_fuzz::RequireRefusedAtOnce<decltype(&ReadOddPath), ostrel_calibrate::InputError>(&ReadOddPath);
    return true;
  }();
  (void)odd_paths_refused;
  ostrel_fuzz::WriteInput(path, data, size);
  try
  {
    const ostrel_calibrate::Recording bag(path, "/parent", "/child");
    bag.CountUsablePairs(INT_MAX);
  }
  catch (const ostrel_calibrate::InputError&)
  {
  }
  return 0;
}
