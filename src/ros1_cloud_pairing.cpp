/*
 * Feeds two streams of clouds into a message_filters synchroniser and hands each matched pair to
 * the handler given at construction. Matching runs inside the synchroniser's add and comes back
 * through Release. Restart replaces the synchroniser and resets the waiting count together, so
 * both describe the same set of clouds.
 */
#include "ostrel/ros1_cloud_pairing.h"

#include <ros/console.h>
#include <boost/bind/bind.hpp>
#include <boost/weak_ptr.hpp>

#include "ostrel/frontend/console.h"
#include "ostrel/ros1_console.h"

namespace ostrel
{
Ros1CloudPairing::Ros1CloudPairing(PairHandler on_pair, std::size_t max_waiting_bytes)
  : on_pair_(std::move(on_pair)), waiting_(max_waiting_bytes)
{
  Restart();
}

void Ros1CloudPairing::Restart()
{
  synchronizer_.reset(new message_filters::Synchronizer<Policy>(Policy(kPairingQueueSize)));
  // The callback belongs to the synchroniser object, so each new one needs it registered again.
  synchronizer_->registerCallback(
      boost::bind(&Ros1CloudPairing::Release, this, boost::placeholders::_1, boost::placeholders::_2));
  waiting_.Reset();
}

void Ros1CloudPairing::Release(const CloudMsg& parent, const CloudMsg& child)
{
  waiting_.Paired();
  on_pair_(parent, child);
}

void Ros1CloudPairing::Add(int index, const CloudMsg& msg)
{
  const std::optional<std::string> restart =
      stamps_.Check(index, static_cast<std::int64_t>(msg->header.stamp.toNSec()));
  if (restart)
  {
    ROS_WARN("[%s] %s", LogName(), restart->c_str());
    Restart();
  }
  if (index == 0)
    synchronizer_->add<0>(msg);
  else
    synchronizer_->add<1>(msg);
  // The synchroniser keeps its own shared copy of every cloud it holds: one it let go has expired.
  std::string warning;
  const boost::weak_ptr<const sensor_msgs::PointCloud2> held = msg;
  if (!waiting_.Exceeded(
          index, [held] { return !held.expired(); }, msg->data.size(), warning))
    return;
  if (!warning.empty())
    ROS_WARN("[%s] %s", LogName(), warning.c_str());
  // The cloud just added goes too, unlike in the restart above, which comes before add.
  Restart();
}
}  // namespace ostrel
