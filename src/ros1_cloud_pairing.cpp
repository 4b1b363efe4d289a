#include "ostrel/ros1_cloud_pairing.h"

#include <boost/bind/bind.hpp>
#include <ros/console.h>

#include "ostrel/frontend/console.h"

namespace ostrel
{
Ros1CloudPairing::Ros1CloudPairing(PairHandler on_pair) : on_pair_(std::move(on_pair))
{
  Restart();
}

void Ros1CloudPairing::Restart()
{
  synchronizer_.reset(new message_filters::Synchronizer<Policy>(Policy(kPairingQueueSize)));
  synchronizer_->registerCallback(
      boost::bind(&Ros1CloudPairing::Release, this, boost::placeholders::_1, boost::placeholders::_2));
}

void Ros1CloudPairing::Release(const CloudMsg& parent, const CloudMsg& child)
{
  on_pair_(parent, child);
}

void Ros1CloudPairing::Add(int index, const CloudMsg& msg)
{
  const std::optional<std::string> restart =
      stamps_.Check(index, static_cast<std::int64_t>(msg->header.stamp.toNSec()));
  if (restart)
  {
    ROS_WARN("[%s] %s", kAppName, restart->c_str());
    Restart();
  }
  if (index == 0)
    synchronizer_->add<0>(msg);
  else
    synchronizer_->add<1>(msg);
}
}  // namespace ostrel
