// ostrel_ros2_node: the live calibration on a ROS 2 graph, spoken on DDS.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "node_setup.h"

namespace
{
volatile std::sig_atomic_t g_stop = 0;
constexpr auto kStopPoll = std::chrono::milliseconds(50);

void OnSignal(int)
{
  g_stop = 1;
}

// Which of the main loop and the stop watch says the last words; the other stays silent.
std::atomic<bool> g_ending{false};

// The loop returns once the pair in progress is done, and registering large clouds takes many
// seconds: a user who pressed Ctrl-C waits for no more than the grace. Nothing is lost but the pair
// in progress: a result file is replaced in one step, and the report is not being written.
void WatchStop(const ostrel_ros2::LiveNode& node, const std::atomic<bool>& looping)
{
  while (looping && !g_stop)
    std::this_thread::sleep_for(kStopPoll);
  const auto stopped = std::chrono::steady_clock::now();
  while (looping &&
         (!node.calibration->registering() || std::chrono::steady_clock::now() - stopped < ostrel::kStopGrace))
    std::this_thread::sleep_for(kStopPoll);
  if (!looping || g_ending.exchange(true))
    return;
  std::cout.flush();
  node.calibration->Stop();
  std::_Exit(node.calibration->exit_status());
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
  std::atomic<bool> looping{true};
  std::thread stop_watch([&node, &looping] { WatchStop(node, looping); });
  while (!g_stop && !node.calibration->finished())
    node.SpinOnce();
  if (g_ending.exchange(true))
    for (;;)  // the stop watch is ending the process
      std::this_thread::sleep_for(kStopPoll);
  looping = false;
  stop_watch.join();
  node.calibration->Stop();
  return node.calibration->exit_status();
}
