// libFuzzer entry point over the bag reader of ostrel_calibrate: any bytes as a
// bag with the topics /parent and /child, read, paired and judged as a
// calibration would before it starts. Whatever is wrong must come out as an
// InputError, never a crash or a hang.

#include <climits>
#include <cstddef>
#include <cstdint>

#include <pcl/console/print.h>
#include <ros/time.h>

#include "bag_clouds.h"
#include "errors.h"
#include "temporary_input.h"

namespace
{
void ReadOddPath(const char* path)
{
  const ostrel_calibrate::BagClouds bag(path, "/parent", "/child");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  static const std::string path = [] {
    pcl::console::setVerbosityLevel(pcl::console::L_ERROR);
    ros::Time::init();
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
    const ostrel_calibrate::BagClouds bag(path, "/parent", "/child");
    bag.CountUsablePairs(INT_MAX);
  }
  catch (const ostrel_calibrate::InputError&)
  {
  }
  return 0;
}
