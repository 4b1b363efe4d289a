#ifndef OSTREL_ROS2_LIVE_CALIBRATION_H
#define OSTREL_ROS2_LIVE_CALIBRATION_H

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud_sample.h"
#include "ostrel/frontend/cloud_message.h"
#include "ostrel/frontend/cloud_pairing.h"
#include "ostrel/frontend/pair_step.h"
#include "ostrel/frontend/parameters.h"
#include "ros_log.h"

namespace ostrel_ros2
{
// Where the calibration's outputs go.
struct LiveOutputs
{
  std::function<void(const ostrel::CloudMessage&)> publish_cloud;  // the merged cloud
  // The whole set of static transforms, as tf2's static broadcaster sends it; null without publish_tf.
  std::function<void(const std::vector<StampedTransform>&)> publish_transforms;
  // The PointCloud2 topics the graph knows of, for a user who typed a topic wrong.
  std::function<std::vector<std::string>()> known_cloud_topics;
};

// The calibration as the ROS 1 node runs it, fed by any transport: clouds are
// paired by stamp, each pair runs the shared pair step, the report goes to
// standard output, the lines to the log, and the merged cloud and the estimate
// to the outputs.
class LiveCalibration
{
public:
  // `topics` are the two resolved cloud topics, the parent's first.
  LiveCalibration(const ostrel::FrontendSettings& settings, const RosLog& log, LiveOutputs outputs,
                  const std::string& parent_topic, const std::string& child_topic);

  // One cloud of the parent's topic (`index` 0) or the child's (1), in arrival order.
  void AddCloud(int index, const ostrel::CloudMessage::ConstPtr& cloud);

  // Says when a topic or both fell silent, or pairs stopped matching; run every kCheckSeconds.
  void CheckPairing();
  static constexpr double kCheckSeconds = 5.0;

  // With shutdown_when_done, true once the result is final.
  bool finished() const { return finished_; }
  // 0, or 2 when shutdown_when_done ended the node on a failed verdict.
  int exit_status() const { return exit_status_; }
  // True while a pair registers, which may take seconds; read from any thread.
  bool registering() const { return registering_; }

  // What the node says when it stops: that there is no result yet, when so, then END.
  void Stop() const;

private:
  void OnPair(const ostrel::CloudPairing::CloudMsg& parent, const ostrel::CloudPairing::CloudMsg& child);
  void ReportFinish(const ostrel::CalibrationResult& result);
  void Broadcast(std::int64_t stamp_ns, const Eigen::Matrix4f& T_parent_child);
  std::string KnownCloudTopics() const;

  ostrel::FrontendSettings settings_;
  const RosLog& log_;
  LiveOutputs outputs_;
  std::string topics_[2];
  ostrel::PairStep pair_step_;
  std::unique_ptr<ostrel::CloudPairing> pairing_;
  std::string parent_frame_;
  std::string child_frame_;
  bool frames_warned_ = false;
  double last_stamp_[2] = {0.0, 0.0};
  int clouds_since_check_[2] = {0, 0};
  int pairs_since_check_ = 0;
  bool silence_reported_ = false;
  bool finished_ = false;
  std::atomic<int> exit_status_{0};
  std::atomic<bool> registering_{false};
  std::atomic<int> pairs_counted_{0};                // for Stop, which the stop watch may call while a pair registers
  std::optional<ostrel::CalibrationResult> result_;  // once complete, for the node's last words
  ostrel::ResultLocation result_location_;
  std::atomic<bool> complete_{false};  // result_ is set and stays so

public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// The completion block's lines with the ROS 2 command before the ROS 1 one, as a ROS 2 user runs it first.
ostrel::UserLines Ros2CommandFirst(ostrel::UserLines lines);

// The merged cloud as the plain message that is published.
ostrel::CloudMessage ToMessage(const ostrel::Cloud& cloud, const std::string& frame_id);
}  // namespace ostrel_ros2

#endif  // OSTREL_ROS2_LIVE_CALIBRATION_H
