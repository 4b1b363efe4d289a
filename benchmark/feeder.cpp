// Starts the real ostrel_node, feeds it pairs lock-step through the ROS master
// of the environment, and reads the node's CPU time and peak memory between
// the pairs its own report marks. After each of the node's pairs the library
// floor (ostrel_benchmark_floor serve) does the same pair, so that node and
// floor meet the machine in the same state.
//
//   ostrel_benchmark_feeder --node PATH --floor PATH --mode register|fixed --size N
//                           [--pairs N] [--min-cpu SECONDS] [--log FILE] --scene PCD_FILE
//                           [--profile 'perf record -p %PID% ...']
//   ostrel_benchmark_feeder --calibrate PATH --bag FILE --floor PATH --mode calibrate --size N
//                           [--log FILE] --scene PCD_FILE
//
// register: pair 0 from the rough guess at the node's default settings, then
//   N measured registered pairs.
// fixed: 100 registrations of a tiny cloud with a cheap configuration get the
//   node to its fixed-transform phase (whose cost does not depend on NDT
//   settings); pair 100 enters the phase at full size, and the measured pairs
//   follow, at least N of them and at least SECONDS of node CPU.
// calibrate: ostrel_calibrate on one thread reads the bag of the floor's pairs
//   (ostrel_benchmark_bag) from the rough guess; it is stopped after each
//   registered pair's report while the floor does the same pair.
//
// Prints a "NODE key=value ..." (or "CALIBRATE ...") line and the floors'
// "FLOOR key=value ..." lines.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>

#include "cloud_msg.h"
#include "ostrel/core/pose.h"
#include "processes.h"
#include "scene.h"

namespace
{
using bench::Clock;
using bench::CpuSample;
using bench::Fail;
using bench::FloorProcess;
using bench::NodeProcess;

constexpr int kRegisteredPairs = 100;
constexpr std::size_t kWarmUpSize = 3000;

struct Options
{
  std::string node;
  std::string floor;
  std::string mode;
  std::size_t size = 0;
  int pairs = 5;
  double min_cpu = 1.0;
  std::string log;
  std::string profile;  // a command run over the measured pairs, %PID% standing for the node's
  std::string scene;
  std::string calibrate;
  std::string bag;
};

Eigen::Matrix4f PoseMatrix(const bench::Pose& pose)
{
  return ostrel::PoseMatrix({pose.x, pose.y, pose.z, pose.roll, pose.pitch, pose.yaw});
}

// Sums of a floor's pair costs, and each pair's CPU for the median.
struct FloorTally
{
  std::vector<double> cpu;
  FloorProcess::Cost total;
  void Add(const FloorProcess::Cost& cost)
  {
    cpu.push_back(cost.cpu);
    total.cpu += cost.cpu;
    total.user += cost.user;
    total.system += cost.system;
    total.faults += cost.faults;
  }
};

double Median(std::vector<double> values)
{
  if (values.empty())
    return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

std::string Decimal(double value)
{
  char text[64];
  std::snprintf(text, sizeof text, "%.9f", value);
  return text;
}

// The node's private parameters outlive it on the master, so every run gets a name of its own.
std::vector<std::string> NodeArgs(const std::string& name, const bench::Pose& guess, bool cheap)
{
  auto number = [](const char* name, double value) { return "_" + std::string(name) + ":=" + Decimal(value); };
  std::vector<std::string> args = {"__name:=" + name,
                                   "_points_parent_src:=/ostrel_bench/parent",
                                   "_points_child_src:=/ostrel_bench/child",
                                   number("x", guess.x),
                                   number("y", guess.y),
                                   number("z", guess.z),
                                   number("roll", guess.roll),
                                   number("pitch", guess.pitch),
                                   number("yaw", guess.yaw)};
  if (cheap)
  {
    args.push_back("_ndt_iterations:=3");
    args.push_back(number("voxel_size", 0.5));
  }
  return args;
}

// The rough guess and one thread, as for the floor, which registers on one.
std::vector<std::string> CalibrateArgs(const std::string& bag)
{
  const bench::Pose g = bench::RoughGuess();
  return {"--bag",
          bag,
          "--parent-topic",
          bench::kBagParentTopic,
          "--child-topic",
          bench::kBagChildTopic,
          "--threads",
          "1",
          "--x",
          Decimal(g.x),
          "--y",
          Decimal(g.y),
          "--z",
          Decimal(g.z),
          "--roll",
          Decimal(g.roll),
          "--pitch",
          Decimal(g.pitch),
          "--yaw",
          Decimal(g.yaw)};
}

// --- the clouds -------------------------------------------------------------------------

struct Messages
{
  sensor_msgs::PointCloud2 parent;
  std::vector<sensor_msgs::PointCloud2> children;
  // The fixed phase is reached through 100 registrations of this cheap pair.
  sensor_msgs::PointCloud2 tiny_parent, tiny_child;
};

Messages MakeMessages(const bench::Points& scene, std::size_t size, bool fixed)
{
  const Eigen::Matrix4f mounting = PoseMatrix(bench::Mounting());
  Messages messages;
  messages.parent = bench::MakeCloudMsg(bench::ParentCloud(scene, size), "parent_lidar");
  for (int v = 0; v < bench::kChildVariants; ++v)
    messages.children.push_back(bench::MakeCloudMsg(bench::ChildCloud(scene, size, v, mounting), "child_lidar"));
  if (fixed)
  {
    messages.tiny_parent = bench::MakeCloudMsg(bench::ParentCloud(scene, kWarmUpSize), "parent_lidar");
    messages.tiny_child = bench::MakeCloudMsg(bench::ChildCloud(scene, kWarmUpSize, 0, mounting), "child_lidar");
  }
  return messages;
}

// --- one pair, lock-step --------------------------------------------------------------------

// Finds pair `count`'s count line and matrix block in the report from line `from`
// on, checks whether it was registered, and returns the line after the block.
std::size_t ReadReport(NodeProcess& program, std::size_t from, int count, bool expect_registration,
                       Eigen::Matrix4f* matrix)
{
  const std::string mark = std::to_string(count);
  const std::size_t at = program.WaitLine(
      from, [&](const std::string& l) { return l == mark; }, 300, "the report's count line");
  const std::size_t block = program.WaitLine(
      at, [](const std::string& l) { return l == "Corresponding transformation matrix:"; }, 60, "the matrix");
  program.WaitLine(
      block + 6, [](const std::string&) { return true; }, 60, "the end of the report");
  bool registered = false;
  for (std::size_t i = at; i < block; ++i)
    registered = registered || program.Line(i).rfind("Normal Distributions Transform converged:", 0) == 0;
  if (registered != expect_registration)
    Fail("pair " + mark + (registered ? " was registered" : " was not registered"));
  if (matrix != nullptr)
    for (int r = 0; r < 4; ++r)
    {
      std::istringstream row(program.Line(block + 2 + static_cast<std::size_t>(r)));
      for (int col = 0; col < 4; ++col)
        row >> (*matrix)(r, col);
    }
  return block + 7;
}

// The feeder's ends of the node's topics. Send publishes one pair with identical
// stamps and returns once the node has published its merged cloud and finished
// the pair's report, so no pair is ever dropped.
class LockStep
{
public:
  explicit LockStep(NodeProcess& node)
    : node_(node),
      parent_pub_(handle_.advertise<sensor_msgs::PointCloud2>("/ostrel_bench/parent", 2)),
      child_pub_(handle_.advertise<sensor_msgs::PointCloud2>("/ostrel_bench/child", 2)),
      output_sub_(handle_.subscribe<sensor_msgs::PointCloud2>("/points_calibrated", 2, &LockStep::Merged, this))
  {
  }

  void WaitConnected()
  {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (parent_pub_.getNumSubscribers() == 0 || child_pub_.getNumSubscribers() == 0 ||
           output_sub_.getNumPublishers() == 0)
    {
      if (Clock::now() > deadline || !node_.Alive())
        Fail("the node never connected to the benchmark's topics");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void Send(int count, const sensor_msgs::PointCloud2& parent, const sensor_msgs::PointCloud2& child,
            bool expect_registration, Eigen::Matrix4f* matrix)
  {
    const int before = OutputCount();
    Publish(count, parent, child);
    WaitMerged(count, before, parent, child);
    next_line_ = ReadReport(node_, next_line_, count, expect_registration, matrix);
  }

  std::size_t LastOutputBytes()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_bytes_;
  }

private:
  void Merged(const sensor_msgs::PointCloud2::ConstPtr& msg)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    last_bytes_ = msg->data.size();
    last_width_ = msg->width;
    last_frame_ = msg->header.frame_id;
    arrived_.notify_all();
  }

  int OutputCount()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

  void Publish(int count, const sensor_msgs::PointCloud2& parent, const sensor_msgs::PointCloud2& child)
  {
    const ros::Time stamp(1000 + count, 0);
    sensor_msgs::PointCloud2Ptr p(new sensor_msgs::PointCloud2(parent));
    sensor_msgs::PointCloud2Ptr c(new sensor_msgs::PointCloud2(child));
    p->header.stamp = stamp;
    c->header.stamp = stamp;
    parent_pub_.publish(p);
    child_pub_.publish(c);
  }

  void WaitMerged(int count, int before, const sensor_msgs::PointCloud2& parent, const sensor_msgs::PointCloud2& child)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::seconds(300), [&] { return count_ > before; }))
      Fail("no merged cloud for pair " + std::to_string(count));
    if (last_width_ != parent.width + child.width || last_frame_ != parent.header.frame_id)
      Fail("unexpected merged cloud for pair " + std::to_string(count));
  }

  NodeProcess& node_;
  ros::NodeHandle handle_;
  ros::Publisher parent_pub_, child_pub_;
  ros::Subscriber output_sub_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  int count_ = 0;
  std::size_t last_bytes_ = 0;
  std::uint32_t last_width_ = 0;
  std::string last_frame_;
  std::size_t next_line_ = 0;
};

// --- the phases of a run --------------------------------------------------------------------

// Waits for the node's ready line; a registered run also checks that the node runs at its defaults.
void WaitReady(NodeProcess& node, bool fixed)
{
  node.WaitLine(
      0, [](const std::string& l) { return l.find("Ready. Waiting for data...") != std::string::npos; }, 60,
      "the node's ready line");
  if (fixed)
    return;
  for (const char* setting :
       {"voxel_size: 0.10", "ndt_epsilon: 0.01", "ndt_step_size: 0.10", "ndt_resolution: 1.00", "ndt_iterations: 400"})
    node.WaitLine(
        0, [&](const std::string& l) { return l.find(setting) != std::string::npos; }, 1,
        "the node's default setting " + std::string(setting));
}

struct Measurement
{
  long idle_rss_kb = 0;
  double first_pair_ms = 0.0;
  bool peak_reset = false;
  long peak_kb = 0;
  CpuSample start{}, last{};
  std::vector<double> per_pair, ratios;
  FloorTally library, copy;
  std::size_t output_bytes = 0;
  Eigen::Matrix4f matrix = Eigen::Matrix4f::Zero();
};

// Brings the node to the pair that precedes the measured ones and returns the next count.
int Prepare(LockStep& lockstep, NodeProcess& node, FloorProcess& floor, const Messages& messages, bool fixed,
            Measurement& measurement)
{
  int count = 0;
  if (fixed)
    for (; count < kRegisteredPairs; ++count)
      lockstep.Send(count, messages.tiny_parent, messages.tiny_child, true, nullptr);
  const CpuSample before = node.IdleCpu();
  lockstep.Send(count, messages.parent, messages.children[0], !fixed, &measurement.matrix);
  measurement.first_pair_ms = 1e3 * (node.IdleCpu().clock_seconds - before.clock_seconds);
  floor.Pair(fixed ? "fixed" : "register");
  if (fixed)
    floor.Pair("memcpy");
  return count + 1;
}

// The measured pairs: at least options.pairs, and in the fixed phase at least options.min_cpu of node CPU.
void MeasurePairs(const Options& options, LockStep& lockstep, NodeProcess& node, FloorProcess& floor,
                  const Messages& messages, int count, Measurement& measurement)
{
  const bool fixed = options.mode == "fixed";
  bench::Profiler profiler(options.profile, node.pid());
  measurement.peak_reset = node.ResetPeak();
  measurement.start = measurement.last = node.IdleCpu();
  for (int measured = 0; measured < options.pairs ||
                         (fixed && measurement.last.clock_seconds - measurement.start.clock_seconds < options.min_cpu);
       ++measured, ++count)
  {
    const auto& child = messages.children[static_cast<std::size_t>(count % bench::kChildVariants)];
    lockstep.Send(count, messages.parent, child, !fixed, &measurement.matrix);
    const CpuSample now = node.IdleCpu();
    measurement.per_pair.push_back(now.clock_seconds - measurement.last.clock_seconds);
    measurement.last = now;
    measurement.output_bytes = lockstep.LastOutputBytes();
    measurement.library.Add(floor.Pair(fixed ? "fixed" : "register"));
    measurement.ratios.push_back(measurement.per_pair.back() / measurement.library.cpu.back());
    if (fixed)
      measurement.copy.Add(floor.Pair("memcpy"));
  }
  measurement.peak_kb = node.StatusKb("VmHWM");
}

// --- the result lines -----------------------------------------------------------------------

void PrintSeries(const std::vector<double>& seconds)
{
  std::printf(" series_ms=");
  for (std::size_t i = 0; i < seconds.size(); ++i)
    std::printf("%s%.3f", i ? "," : "", 1e3 * seconds[i]);
}

void PrintNode(const char* kind, const Options& options, std::size_t inflight_bytes, const Measurement& m)
{
  const double pairs = static_cast<double>(m.per_pair.size());
  const double user_ms = 1e3 * (m.last.user_seconds - m.start.user_seconds) / pairs;
  const double system_ms = 1e3 * (m.last.system_seconds - m.start.system_seconds) / pairs;
  std::printf(
      "%s mode=%s size=%zu pairs=%zu cpu_ms=%.6f user_ms=%.6f system_ms=%.6f clock_ms=%.6f median_ms=%.6f "
      "faults=%.1f ratio_median=%.4f first_pair_ms=%.3f hwm_kb=%ld idle_rss_kb=%ld peak_reset=%d "
      "inflight_bytes=%zu matrix=",
      kind, options.mode.c_str(), options.size, m.per_pair.size(), user_ms + system_ms, user_ms, system_ms,
      1e3 * (m.last.clock_seconds - m.start.clock_seconds) / pairs, 1e3 * Median(m.per_pair),
      (m.last.minor_faults - m.start.minor_faults) / pairs, Median(m.ratios), m.first_pair_ms, m.peak_kb, m.idle_rss_kb,
      m.peak_reset ? 1 : 0, inflight_bytes);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      std::printf("%s%g", r + c ? "," : "", m.matrix(r, c));
  PrintSeries(m.per_pair);
  std::printf("\n");
}

void PrintFloor(const Options& options, const char* kind, const FloorTally& tally)
{
  const double n = static_cast<double>(tally.cpu.size());
  std::printf("FLOOR mode=%s size=%zu pairs=%zu cpu_ms=%.6f median_ms=%.6f user_ms=%.6f system_ms=%.6f faults=%.1f",
              kind, options.size, tally.cpu.size(), 1e3 * tally.total.cpu / n, 1e3 * Median(tally.cpu),
              1e3 * tally.total.user / n, 1e3 * tally.total.system / n, tally.total.faults / n);
  PrintSeries(tally.cpu);
}

void PrintFloors(const Options& options, std::size_t inflight_bytes, const Measurement& m, FloorProcess& floor)
{
  if (options.mode == "fixed")
  {
    PrintFloor(options, "fixed", m.library);
    std::printf("\n");
    PrintFloor(options, "memcpy", m.copy);
    std::printf(" bytes=%zu\n", inflight_bytes);
    return;
  }
  PrintFloor(options, options.mode.c_str(), m.library);
  std::printf(" matrix=%s\n", floor.Ask("matrix").c_str());
}

int Run(const Options& options)
{
  const bool fixed = options.mode == "fixed";
  std::string why;
  const bench::Points scene = bench::LoadScene(options.scene, why);
  if (!why.empty())
    Fail(why);
  std::fprintf(stderr, "feeder: scene %s, %zu points\n", options.scene.c_str(), scene.size());
  const Messages messages = MakeMessages(scene, options.size, fixed);

  // Started before this process opens any socket, so that the node inherits none.
  const std::string name =
      "ostrel_bench_" + options.mode + "_" + std::to_string(options.size) + "_" + std::to_string(getpid());
  NodeProcess node(options.node, NodeArgs(name, fixed ? bench::Mounting() : bench::RoughGuess(), fixed), options.log);
  FloorProcess floor(options.floor, {"serve", std::to_string(options.size), "--scene", options.scene});
  LockStep lockstep(node);
  ros::AsyncSpinner spinner(1);
  spinner.start();

  WaitReady(node, fixed);
  lockstep.WaitConnected();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  node.IdleCpu();
  Measurement measurement;
  measurement.idle_rss_kb = node.StatusKb("VmRSS");
  const int count = Prepare(lockstep, node, floor, messages, fixed, measurement);
  MeasurePairs(options, lockstep, node, floor, messages, count, measurement);
  node.Stop();

  const std::size_t inflight_bytes =
      messages.parent.data.size() + messages.children[0].data.size() + measurement.output_bytes;
  PrintNode("NODE", options, inflight_bytes, measurement);
  PrintFloors(options, inflight_bytes, measurement, floor);
  return 0;
}
double Seconds(const timeval& t)
{
  return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
}

// The whole command is measured: pair 0 carries its start-up and the opening of
// the bag, the last registered pair the pair that forms the mean, the result and
// the exit, so that the series adds up to everything it spent.
int RunCalibrate(const Options& options)
{
  NodeProcess program(options.calibrate, CalibrateArgs(options.bag), options.log);
  FloorProcess floor(options.floor, {"serve", std::to_string(options.size), "--scene", options.scene});
  Measurement m;
  std::size_t line = 0;
  double last = 0.0;
  for (int count = 0; count < kRegisteredPairs; ++count)
  {
    line = ReadReport(program, line, count, true, &m.matrix);
    program.Pause();
    const double now = program.CpuSeconds();
    m.per_pair.push_back(now - last);
    last = now;
    m.library.Add(floor.Pair("register"));
    m.ratios.push_back(m.per_pair.back() / m.library.cpu.back());
    program.Resume();
  }
  const rusage usage = program.Finish();
  m.last = {Seconds(usage.ru_utime), Seconds(usage.ru_stime), Seconds(usage.ru_utime) + Seconds(usage.ru_stime),
            static_cast<double>(usage.ru_minflt)};
  m.per_pair.back() += m.last.clock_seconds - last;
  m.peak_kb = usage.ru_maxrss;
  PrintNode("CALIBRATE", options, 0, m);
  PrintFloors(options, 0, m, floor);
  return 0;
}
}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "ostrel_bench_feeder", ros::init_options::NoSigintHandler);
  Options options;
  for (int i = 1; i + 1 < argc; i += 2)
  {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--node")
      options.node = value;
    else if (key == "--floor")
      options.floor = value;
    else if (key == "--mode")
      options.mode = value;
    else if (key == "--size")
      options.size = std::strtoul(value.c_str(), nullptr, 10);
    else if (key == "--pairs")
      options.pairs = std::atoi(value.c_str());
    else if (key == "--min-cpu")
      options.min_cpu = std::atof(value.c_str());
    else if (key == "--log")
      options.log = value;
    else if (key == "--profile")
      options.profile = value;
    else if (key == "--scene")
      options.scene = value;
    else if (key == "--calibrate")
      options.calibrate = value;
    else if (key == "--bag")
      options.bag = value;
    else
    {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  const bool calibrate = options.mode == "calibrate";
  if ((calibrate ? options.calibrate.empty() || options.bag.empty() : options.node.empty()) || options.floor.empty() ||
      options.scene.empty() || options.size == 0 || options.pairs < 1 ||
      (options.mode != "register" && options.mode != "fixed" && !calibrate))
  {
    std::fprintf(stderr,
                 "usage: ostrel_benchmark_feeder --node PATH --floor PATH --mode register|fixed --size N [--pairs N]\n"
                 "                               [--min-cpu SECONDS] [--log FILE] --scene PCD_FILE\n"
                 "                               [--profile COMMAND-WITH-%%PID%%]\n"
                 "       ostrel_benchmark_feeder --calibrate PATH --bag FILE --floor PATH --mode calibrate --size N\n"
                 "                               [--log FILE] --scene PCD_FILE\n");
    return 2;
  }
  int status = 1;
  try
  {
    status = calibrate ? RunCalibrate(options) : Run(options);
  }
  catch (const std::exception& error)
  {
    std::fprintf(stderr, "feeder: %s\n", error.what());
  }
  ros::shutdown();
  return status;
}
