// libFuzzer entry point over the PCD reader of ostrel_calibrate: any bytes as a
// PCD file. The reader must refuse what it cannot read with an InputError, never
// crash, hang or allocate what the header merely claims; a cloud it accepts must
// be a message whose layout fits its data, which the node's checks then judge.

#include <cstddef>
#include <cstdint>

#include <pcl/console/print.h>

#include "errors.h"
#include "ostrel/frontend/incoming_cloud.h"
#include "pcd_cloud.h"
#include "temporary_input.h"

namespace
{
void ReadOddPath(const char* path)
{
  ostrel_calibrate::ReadPcdCloud(path, "lidar");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  static const std::string path = [] {
    pcl::console::setVerbosityLevel(pcl::console::L_ERROR);
    return ostrel_fuzz::TemporaryPath(".pcd");
  }();
  static const bool odd_paths_refused = [] {
    ostrel_fuzz::RequireRefusedAtOnce<decltype(&ReadOddPath), ostrel_calibrate::InputError>(&ReadOddPath);
    return true;
  }();
  (void)odd_paths_refused;
  ostrel_fuzz::WriteInput(path, data, size);
  ostrel::CloudMessage msg;
  try
  {
    msg = ostrel_calibrate::ReadPcdCloud(path, "lidar");
  }
  catch (const ostrel_calibrate::InputError&)
  {
    return 0;
  }
  if (msg.data.size() < std::uint64_t{msg.row_step} * msg.height ||
      std::uint64_t{msg.row_step} < std::uint64_t{msg.point_step} * msg.width)
    __builtin_trap();
  pcl::PointCloud<pcl::PointXYZI> cloud;
  ostrel::ConvertIncomingCloud(msg, cloud, true);
  return 0;
}
