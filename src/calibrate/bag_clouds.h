#ifndef OSTREL_CALIBRATE_BAG_CLOUDS_H
#define OSTREL_CALIBRATE_BAG_CLOUDS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "recording.h"

namespace rosbag
{
class Bag;
}

namespace ostrel_calibrate
{
// The clouds of a ROS 1 bag's topics, in the order they were recorded.
class BagClouds : public CloudSource
{
public:
  // Throws InputError when the file is missing or unreadable, is not a bag, or
  // lacks any of `topics` as sensor_msgs/PointCloud2 (listing those it has).
  BagClouds(const std::string& path, const std::vector<std::string>& topics);
  ~BagClouds() override;

  void Read(const CloudHandler& on_cloud, const std::function<bool()>& done) const override;

private:
  std::string path_;
  std::vector<std::string> topics_;
  std::unique_ptr<rosbag::Bag> bag_;
};
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_BAG_CLOUDS_H
