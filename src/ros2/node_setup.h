#ifndef OSTREL_ROS2_NODE_SETUP_H
#define OSTREL_ROS2_NODE_SETUP_H

#include <chrono>
#include <memory>
#include <string>

#include "dds_graph.h"
#include "live_calibration.h"
#include "ros_log.h"

namespace ostrel_ros2
{
// The node once started: its participant, its endpoints and the calibration they feed.
struct LiveNode
{
  LiveNode(const std::string& logger, std::uint32_t domain_id, const std::string& config_xml, const Distro& distro);

  RosLog log;
  DdsParticipant participant;
  dds_entity_t cloud_readers[2] = {0, 0};  // the parent's, the child's
  dds_entity_t cloud_writer = 0;
  dds_entity_t tf_writer = 0;  // 0 without publish_tf
  dds_entity_t waitset = 0;
  std::unique_ptr<LiveCalibration> calibration;
  std::chrono::steady_clock::time_point next_check;

  // Waits a moment for clouds, hands on those that came, and checks the pairing when it is time.
  void SpinOnce();
};

struct NodeStart
{
  std::unique_ptr<LiveNode> node;  // null when the node cannot start
  int exit_status = 0;             // then: 0 after --help, 1 after saying why
};

// Reads the command line and the environment, says the parameters as the ROS 1
// node does, and sets up the DDS side: the two cloud subscriptions,
// /points_calibrated, /tf_static with publish_tf, and the node's announcement.
NodeStart StartNode(int argc, char** argv);
}  // namespace ostrel_ros2

#endif  // OSTREL_ROS2_NODE_SETUP_H
