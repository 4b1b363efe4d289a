// ostrel_ros2_node: the live calibration on a ROS 2 graph, spoken on DDS.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "node_setup.h"

namespace
{
volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int)
{
  g_stop = 1;
}
}  // namespace

int main(int argc, char** argv)
{
  // Every pair allocates and frees clouds of the same large size: keep them rather
  // than hand them back to the kernel and fault every page in again.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  ostrel_ros2::NodeStart start = ostrel_ros2::StartNode(argc, argv);
  if (!start.node)
    return start.exit_status;
  ostrel_ros2::LiveNode& node = *start.node;
  node.log.Info("Ready. Waiting for data...");
  while (!g_stop && !node.calibration->finished())
    node.SpinOnce();
  node.calibration->Stop();
  return node.calibration->exit_status();
}
