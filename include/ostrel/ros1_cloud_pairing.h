#ifndef OSTREL_ROS1_CLOUD_PAIRING_H
#define OSTREL_ROS1_CLOUD_PAIRING_H

#include <cstddef>
#include <functional>
#include <memory>

#include <message_filters/sync_policies/approximate_time.h>
#include <message_filters/synchronizer.h>
#include <sensor_msgs/PointCloud2.h>

#include "ostrel/frontend/cloud_pairing.h"

namespace ostrel
{
// The node's pairing by stamp: message_filters' approximate-time synchroniser,
// started over when the front-end layer's stamp watch says so, as every front end starts over.
class Ros1CloudPairing
{
public:
  typedef sensor_msgs::PointCloud2::ConstPtr CloudMsg;
  typedef std::function<void(const CloudMsg& parent, const CloudMsg& child)> PairHandler;

  // `on_pair` runs inside Add for every pair the synchroniser releases. The
  // clouds it holds are bounded as the layer's pairing bounds them (WaitingBound).
  explicit Ros1CloudPairing(PairHandler on_pair,
                            std::size_t max_waiting_bytes = std::size_t{kDefaultMaxWaitingMb} << 20);

  // One cloud of the parent's topic (`index` 0) or the child's (1), in arrival order.
  void Add(int index, const CloudMsg& msg);

private:
  typedef message_filters::sync_policies::ApproximateTime<sensor_msgs::PointCloud2, sensor_msgs::PointCloud2> Policy;

  void Restart();
  void Release(const CloudMsg& parent, const CloudMsg& child);

  PairHandler on_pair_;
  StampWatch stamps_;
  WaitingBound waiting_;
  std::unique_ptr<message_filters::Synchronizer<Policy>> synchronizer_;
};
}  // namespace ostrel

#endif  // OSTREL_ROS1_CLOUD_PAIRING_H
