#include "ostrel/frontend/cloud_pairing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/bind/bind.hpp>
#include <ros/console.h>

#include "ostrel/frontend/console.h"

namespace ostrel
{
namespace
{
constexpr std::uint32_t kSyncQueueSize = 100;
// Stamps of one topic that go back by more than this are a restart, not jitter between drivers on one topic.
constexpr double kStampJumpTolerance = 1.0;
// The synchroniser subtracts stamps as ros::Duration, which throws beyond 2^31 s; Finish's end marks
// lie up to 1000 s past the newest cloud.
constexpr double kComparableSpan = 2147483647.0 - 2000.0;
}  // namespace

CloudPairing::CloudPairing(PairHandler on_pair, bool warn_on_restart)
  : on_pair_(std::move(on_pair)), warn_on_restart_(warn_on_restart)
{
  Restart();
}

void CloudPairing::Restart()
{
  synchronizer_.reset(new message_filters::Synchronizer<Policy>(Policy(kSyncQueueSize)));
  synchronizer_->registerCallback(
      boost::bind(&CloudPairing::Release, this, boost::placeholders::_1, boost::placeholders::_2));
  newest_stamp_[0] = newest_stamp_[1] = -std::numeric_limits<double>::infinity();
  oldest_stamp_ = std::numeric_limits<double>::infinity();
}

void CloudPairing::Release(const CloudMsg& parent, const CloudMsg& child)
{
  if (parent != end_marks_[0] && child != end_marks_[1])
    on_pair_(parent, child);
}

void CloudPairing::Finish()
{
  const double newest = std::max(newest_stamp_[0], newest_stamp_[1]);
  if (!std::isfinite(newest))
    return;
  // Far enough past every waiting cloud that no pair with one of them can beat the waiting ones.
  // ros::Time holds whole seconds in 32 bits.
  const double end_stamp = std::min(newest + 1000.0, 4294967295.0);
  for (int index = 0; index < 2; ++index)
  {
    sensor_msgs::PointCloud2::Ptr mark(new sensor_msgs::PointCloud2);
    mark->header.stamp.fromSec(end_stamp);
    end_marks_[index] = mark;
  }
  synchronizer_->add<0>(end_marks_[0]);
  synchronizer_->add<1>(end_marks_[1]);
}

void CloudPairing::Add(int index, const CloudMsg& msg)
{
  // Seconds as a double: ros::Time arithmetic throws on stamps near its range limits.
  const double stamp = msg->header.stamp.toSec();
  // A driver stamps its clouds in order, so a step back means a bag or a clock started over. The
  // synchroniser would keep the clouds queued before it, match none of the new ones until its queue
  // overflows, and never reset itself (message_filters does so only for simulated time, when asked).
  if (stamp < newest_stamp_[index] - kStampJumpTolerance)
  {
    if (warn_on_restart_)
      ROS_WARN("[%s] %s cloud stamps jumped back by %.3f s (from %.6f to %.6f): was a bag or the clock restarted? "
               "Pairing starts over from this cloud.",
               kAppName, index == 0 ? "parent" : "child", newest_stamp_[index] - stamp, newest_stamp_[index], stamp);
    Restart();
  }
  // Stamps decades apart cannot be compared, let alone paired: start over rather than throw.
  const double newest = std::max({newest_stamp_[0], newest_stamp_[1], stamp});
  if (newest - std::min(oldest_stamp_, stamp) > kComparableSpan)
  {
    if (warn_on_restart_)
      ROS_WARN("[%s] %s cloud stamp %.6f lies decades away from the clouds waiting to be paired. Pairing starts "
               "over from this cloud.",
               kAppName, index == 0 ? "parent" : "child", stamp);
    Restart();
  }
  oldest_stamp_ = std::min(oldest_stamp_, stamp);
  newest_stamp_[index] = std::max(newest_stamp_[index], stamp);
  if (index == 0)
    synchronizer_->add<0>(msg);
  else
    synchronizer_->add<1>(msg);
}
}  // namespace ostrel
