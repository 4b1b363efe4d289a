#ifndef OSTREL_FRONTEND_CLOUD_PAIRING_H
#define OSTREL_FRONTEND_CLOUD_PAIRING_H

#include <functional>
#include <memory>

#include <message_filters/sync_policies/approximate_time.h>
#include <message_filters/synchronizer.h>
#include <sensor_msgs/PointCloud2.h>

namespace ostrel
{
// Matches the parent's and the child's clouds into pairs by stamp, for every
// front end alike: live topics and recorded bags must pair the same clouds.
class CloudPairing
{
public:
  typedef sensor_msgs::PointCloud2::ConstPtr CloudMsg;
  typedef std::function<void(const CloudMsg& parent, const CloudMsg& child)> PairHandler;

  // `on_pair` runs inside Add for every pair the policy releases. With `warn_on_restart`
  // false a restart is silent, for a pass that only counts what a real one will log.
  explicit CloudPairing(PairHandler on_pair, bool warn_on_restart = true);

  // One cloud of the parent's topic (`index` 0) or the child's (1), in arrival order.
  void Add(int index, const CloudMsg& msg);

  // Releases the pairs still waiting at the end of a recording. The policy
  // holds a pair until it sees later clouds of both topics, which live topics
  // soon deliver; a bag never does.
  void Finish();

private:
  typedef message_filters::sync_policies::ApproximateTime<sensor_msgs::PointCloud2, sensor_msgs::PointCloud2>
      Policy;

  void Restart();
  void Release(const CloudMsg& parent, const CloudMsg& child);

  PairHandler on_pair_;
  bool warn_on_restart_;
  std::unique_ptr<message_filters::Synchronizer<Policy>> synchronizer_;
  double newest_stamp_[2];  // per topic, since the pairing last restarted
  double oldest_stamp_;     // of both topics, since the pairing last restarted
  CloudMsg end_marks_[2];    // the later clouds Finish feeds, never handed on
};
}  // namespace ostrel

#endif  // OSTREL_FRONTEND_CLOUD_PAIRING_H
