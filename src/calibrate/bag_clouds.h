#ifndef OSTREL_CALIBRATE_BAG_CLOUDS_H
#define OSTREL_CALIBRATE_BAG_CLOUDS_H

#include <functional>
#include <memory>
#include <string>

#include "ostrel/frontend/cloud_pairing.h"

namespace rosbag
{
class Bag;
}

namespace ostrel_calibrate
{
// The clouds of a ROS 1 bag's parent and child topics, in the order they were recorded.
class BagClouds
{
public:
  // Throws InputError when the file is missing or unreadable, is not a bag, or
  // lacks either topic as sensor_msgs/PointCloud2 (listing those it has).
  BagClouds(const std::string& path, const std::string& parent_topic, const std::string& child_topic);
  ~BagClouds();

  // Hands every cloud to `pairing`, a cloud of both topics (when they are one)
  // to both sides, until `done` says so. Throws InputError for a message that
  // cannot be read.
  void Feed(ostrel::CloudPairing& pairing, const std::function<bool()>& done) const;

  // How many pairs the calibration will use, the ones it must skip left out, counting up to `limit`.
  int CountUsablePairs(int limit) const;

private:
  std::string path_;
  std::string parent_topic_;
  std::string child_topic_;
  std::unique_ptr<rosbag::Bag> bag_;
};
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_BAG_CLOUDS_H
