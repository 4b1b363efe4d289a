#ifndef OSTREL_CALIBRATE_BAG_CLOUDS_H
#define OSTREL_CALIBRATE_BAG_CLOUDS_H

#include <functional>
#include <memory>
#include <string>

#include "recording.h"

namespace rosbag
{
class Bag;
}

namespace ostrel_calibrate
{
// The clouds of a ROS 1 bag's parent and child topics, in the order they were recorded.
class BagClouds : public CloudSource
{
public:
  // Throws InputError when the file is missing or unreadable, is not a bag, or
  // lacks either topic as sensor_msgs/PointCloud2 (listing those it has).
  BagClouds(const std::string& path, const std::string& parent_topic, const std::string& child_topic);
  ~BagClouds() override;

  void Feed(ostrel::CloudPairing& pairing, const std::function<bool()>& done) const override;

private:
  std::string path_;
  std::string parent_topic_;
  std::string child_topic_;
  std::unique_ptr<rosbag::Bag> bag_;
};
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_BAG_CLOUDS_H
