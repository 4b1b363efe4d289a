// Starts the real ostrel_node, feeds it pairs lock-step through the ROS master
// of the environment, and reads the node's CPU time and peak memory between
// the pairs its own report marks. After each of the node's pairs the library
// floor (ostrel_benchmark_floor serve) does the same pair, so that node and
// floor meet the machine in the same state.
//
//   ostrel_benchmark_feeder --node PATH --floor PATH --mode register|fixed --size N
//                           [--pairs N] [--min-cpu SECONDS] [--log FILE] [--scan-a PATH] [--scan-b PATH]
//                           [--profile 'perf record -p %PID% ...']
//
// register: pair 0 from the rough guess at the node's default settings, then
//   N measured registered pairs.
// fixed: 100 registrations of a tiny cloud with a cheap configuration get the
//   node to its fixed-transform phase (whose cost does not depend on NDT
//   settings); pair 100 enters the phase at full size, and the measured pairs
//   follow, at least N of them and at least SECONDS of node CPU.
//
// Prints a "NODE key=value ..." line and the floors' "FLOOR key=value ..." lines.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>

#include "cloud_msg.h"
#include "scene.h"

namespace
{
using Clock = std::chrono::steady_clock;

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
  std::string scan_a = "/work/shared/data/kitti_scan_a.bin";
  std::string scan_b = "/work/shared/data/kitti_scan_b.bin";
};

[[noreturn]] void Fail(const std::string& why)
{
  throw std::runtime_error(why);
}

// CPU time of the whole process (all threads, user + system), as /proc/PID/stat gives it.
struct CpuSample
{
  double user_seconds;    // utime, in clock ticks
  double system_seconds;  // stime, in clock ticks
  double clock_seconds;   // utime + stime from the kernel's nanosecond process clock
  double minor_faults;
};

// execv's argument vector: the program, its arguments, a null pointer.
std::vector<char*> Argv(const std::string& path, const std::vector<std::string>& args)
{
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

class NodeProcess
{
  pid_t pid_ = -1;
  int out_fd_ = -1;
  clockid_t cpu_clock_{};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  std::ofstream log_;

  void Read()
  {
    std::string pending;
    char buffer[4096];
    for (;;)
    {
      const ssize_t got = ::read(out_fd_, buffer, sizeof buffer);
      if (got <= 0)
        break;
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t end;
      std::lock_guard<std::mutex> lock(mutex_);
      while ((end = pending.find('\n')) != std::string::npos)
      {
        lines_.push_back(pending.substr(0, end));
        if (log_)
          log_ << lines_.back() << '\n';
        pending.erase(0, end + 1);
      }
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

public:
  NodeProcess(const std::string& path, const std::vector<std::string>& args, const std::string& log)
  {
    if (!log.empty())
      log_.open(log);
    int fds[2];
    if (pipe(fds) != 0)
      Fail("pipe failed");
    std::vector<char*> argv = Argv(path, args);
    pid_ = fork();
    if (pid_ < 0)
      Fail("fork failed");
    if (pid_ == 0)
    {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execv(path.c_str(), argv.data());
      std::perror("execv");
      _exit(127);
    }
    close(fds[1]);
    out_fd_ = fds[0];
    if (clock_getcpuclockid(pid_, &cpu_clock_) != 0)
      Fail("no CPU clock for the node");
    reader_ = std::thread(&NodeProcess::Read, this);
  }

  ~NodeProcess() { Stop(); }

  pid_t pid() const { return pid_; }

  void Stop()
  {
    if (pid_ > 0)
    {
      kill(pid_, SIGINT);
      int status = 0;
      const auto deadline = Clock::now() + std::chrono::seconds(120);  // a node under valgrind is slow to stop
      while (waitpid(pid_, &status, WNOHANG) == 0)
      {
        if (Clock::now() > deadline)
        {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pid_ = -1;
    }
    if (reader_.joinable())
      reader_.join();
    if (out_fd_ >= 0)
      close(out_fd_);
    out_fd_ = -1;
  }

  bool Alive() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Index of the first line at or after `from` for which `match` holds, waiting for it.
  template <typename Match>
  std::size_t WaitLine(std::size_t from, Match match, double timeout_s, const std::string& what)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;)
    {
      for (; from < lines_.size(); ++from)
        if (match(lines_[from]))
          return from;
      if (closed_)
        Fail("the node's output ended before " + what);
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() > deadline)
        Fail("timed out waiting for " + what);
    }
  }

  std::string Line(std::size_t index)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.at(index);
  }

  CpuSample Cpu()
  {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold spaces: state is field 3, utime 14, stime 15.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0, minflt = 0;
    for (int index = 3; rest >> field; ++index)
    {
      if (index == 10)
        minflt = std::stoull(field);
      if (index == 14)
        utime = std::stoull(field);
      if (index == 15)
      {
        stime = std::stoull(field);
        break;
      }
    }
    timespec ts;
    clock_gettime(cpu_clock_, &ts);
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick,
            static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec), static_cast<double>(minflt)};
  }

  // Waits until the node burns (almost) no CPU, so a sample falls between two pairs.
  CpuSample IdleCpu()
  {
    timespec ts;
    clock_gettime(cpu_clock_, &ts);
    double last = static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
    for (int tries = 0; tries < 500; ++tries)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
      clock_gettime(cpu_clock_, &ts);
      const double now = static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
      if (now - last < 0.0002)
        break;
      last = now;
    }
    return Cpu();
  }

  long StatusKb(const std::string& key)
  {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.compare(0, key.size() + 1, key + ":") == 0)
        return std::atol(line.c_str() + key.size() + 1);
    return -1;
  }

  // Starts VmHWM afresh from the current RSS; false where the kernel does not allow it.
  bool ResetPeak()
  {
    std::ofstream clear("/proc/" + std::to_string(pid_) + "/clear_refs");
    clear << "5" << std::flush;
    return static_cast<bool>(clear);
  }
};

// The floor program in its serve mode: one line asked, one line answered.
class FloorProcess
{
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;

public:
  FloorProcess(const std::string& path, const std::vector<std::string>& args)
  {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
      Fail("pipe failed");
    std::vector<char*> argv = Argv(path, args);
    pid_ = fork();
    if (pid_ < 0)
      Fail("fork failed");
    if (pid_ == 0)
    {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execv(path.c_str(), argv.data());
      std::perror("execv");
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    if (Ask("") != "ready")
      Fail("the floor program did not start");
  }

  ~FloorProcess()
  {
    if (to_ != nullptr)
      std::fclose(to_);  // end of input ends the floor
    if (from_ != nullptr)
      std::fclose(from_);
    if (pid_ > 0)
      waitpid(pid_, nullptr, 0);
  }

  // Sends `command` (none when empty) and returns the answer line.
  std::string Ask(const std::string& command)
  {
    if (!command.empty())
    {
      std::fprintf(to_, "%s\n", command.c_str());
      std::fflush(to_);
    }
    char line[1024];
    if (std::fgets(line, sizeof line, from_) == nullptr)
      Fail("the floor program stopped answering");
    std::string answer(line);
    while (!answer.empty() && answer.back() == '\n')
      answer.pop_back();
    return answer;
  }

  struct Cost
  {
    double cpu = 0.0, user = 0.0, system = 0.0, faults = 0.0;
  };

  Cost Pair(const std::string& kind)
  {
    std::istringstream answer(Ask(kind));
    Cost cost;
    if (!(answer >> cost.cpu >> cost.user >> cost.system >> cost.faults))
      Fail("the floor program answered nonsense to " + kind);
    return cost;
  }
};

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

// A profiler attached to the node over the measured pairs only, then stopped with SIGINT.
class Profiler
{
  pid_t pid_ = -1;

public:
  Profiler(std::string command, pid_t node)
  {
    if (command.empty())
      return;
    for (std::size_t at; (at = command.find("%PID%")) != std::string::npos;)
      command.replace(at, 5, std::to_string(node));
    pid_ = fork();
    if (pid_ == 0)
    {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let it attach
  }

  void Stop()
  {
    if (pid_ <= 0)
      return;
    kill(-pid_, SIGINT);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  ~Profiler() { Stop(); }
};

struct Output
{
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;
  std::size_t last_bytes = 0;
  std::uint32_t last_width = 0;
  std::string last_frame;
};

// The node's private parameters outlive it on the master, so every run gets a name of its own.
std::vector<std::string> NodeArgs(const std::string& name, const bench::Pose& guess, bool cheap)
{
  auto number = [](const char* name, double value) {
    char text[96];
    std::snprintf(text, sizeof text, "_%s:=%.9f", name, value);
    return std::string(text);
  };
  std::vector<std::string> args = {"__name:=" + name, "_points_parent_src:=/ostrel_bench/parent",
                                   "_points_child_src:=/ostrel_bench/child",
                                   number("x", guess.x),         number("y", guess.y),
                                   number("z", guess.z),         number("roll", guess.roll),
                                   number("pitch", guess.pitch), number("yaw", guess.yaw)};
  if (cheap)
  {
    args.push_back("_ndt_iterations:=3");
    args.push_back(number("voxel_size", 0.5));
  }
  return args;
}

double Median(std::vector<double> values)
{
  if (values.empty())
    return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

int Run(const Options& options)
{
  const bool fixed = options.mode == "fixed";
  const auto scene = bench::BaseScene(options.scan_a, options.scan_b);
  std::fprintf(stderr, "feeder: %s\n", scene.second.c_str());

  sensor_msgs::PointCloud2 parent_msg =
      bench::MakeCloudMsg(bench::ParentCloud(scene.first, options.size), "parent_lidar");
  std::vector<sensor_msgs::PointCloud2> child_msgs;
  for (int v = 0; v < bench::kChildVariants; ++v)
    child_msgs.push_back(bench::MakeCloudMsg(bench::ChildCloud(scene.first, options.size, v), "child_lidar"));
  sensor_msgs::PointCloud2 tiny_parent, tiny_child;
  if (fixed)
  {
    tiny_parent = bench::MakeCloudMsg(bench::ParentCloud(scene.first, kWarmUpSize), "parent_lidar");
    tiny_child = bench::MakeCloudMsg(bench::ChildCloud(scene.first, kWarmUpSize, 0), "child_lidar");
  }

  // Started before this process opens any socket, so that the node inherits none.
  const std::string name = "ostrel_bench_" + options.mode + "_" + std::to_string(options.size) + "_" +
                           std::to_string(getpid());
  NodeProcess node(options.node, NodeArgs(name, fixed ? bench::Mounting() : bench::RoughGuess(), fixed),
                   options.log);
  FloorProcess floor(options.floor, {"serve", std::to_string(options.size), "--scan-a", options.scan_a, "--scan-b",
                                     options.scan_b});
  ros::NodeHandle handle;
  ros::Publisher parent_pub = handle.advertise<sensor_msgs::PointCloud2>("/ostrel_bench/parent", 2);
  ros::Publisher child_pub = handle.advertise<sensor_msgs::PointCloud2>("/ostrel_bench/child", 2);
  Output output;
  ros::Subscriber output_sub = handle.subscribe<sensor_msgs::PointCloud2>(
      "/points_calibrated", 2, [&output](const sensor_msgs::PointCloud2::ConstPtr& msg) {
        std::lock_guard<std::mutex> lock(output.mutex);
        ++output.count;
        output.last_bytes = msg->data.size();
        output.last_width = msg->width;
        output.last_frame = msg->header.frame_id;
        output.arrived.notify_all();
      });
  ros::AsyncSpinner spinner(1);
  spinner.start();

  node.WaitLine(0, [](const std::string& l) { return l.find("Ready. Waiting for data...") != std::string::npos; },
                60, "the node's ready line");
  if (!fixed)
    for (const char* setting : {"voxel_size: 0.10", "ndt_epsilon: 0.01", "ndt_step_size: 0.10",
                                "ndt_resolution: 1.00", "ndt_iterations: 400"})
      node.WaitLine(0, [&](const std::string& l) { return l.find(setting) != std::string::npos; }, 1,
                    "the node's default setting " + std::string(setting));
  const auto connect_deadline = Clock::now() + std::chrono::seconds(30);
  while (parent_pub.getNumSubscribers() == 0 || child_pub.getNumSubscribers() == 0 ||
         output_sub.getNumPublishers() == 0)
  {
    if (Clock::now() > connect_deadline || !node.Alive())
      Fail("the node never connected to the benchmark's topics");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  node.IdleCpu();
  const long idle_rss_kb = node.StatusKb("VmRSS");

  std::size_t next_line = 0;
  // Publishes one pair with identical stamps and returns once the node has
  // published its merged cloud and finished the pair's report.
  auto send = [&](int count, const sensor_msgs::PointCloud2& parent, const sensor_msgs::PointCloud2& child,
                  bool expect_registration, Eigen::Matrix4f* matrix) {
    int before;
    {
      std::lock_guard<std::mutex> lock(output.mutex);
      before = output.count;
    }
    const ros::Time stamp(1000 + count, 0);
    sensor_msgs::PointCloud2Ptr p(new sensor_msgs::PointCloud2(parent));
    sensor_msgs::PointCloud2Ptr c(new sensor_msgs::PointCloud2(child));
    p->header.stamp = stamp;
    c->header.stamp = stamp;
    parent_pub.publish(p);
    child_pub.publish(c);
    {
      std::unique_lock<std::mutex> lock(output.mutex);
      if (!output.arrived.wait_for(lock, std::chrono::seconds(300), [&] { return output.count > before; }))
        Fail("no merged cloud for pair " + std::to_string(count));
      if (output.last_width != parent.width + child.width || output.last_frame != parent.header.frame_id)
        Fail("unexpected merged cloud for pair " + std::to_string(count));
    }
    const std::string mark = std::to_string(count);
    const std::size_t at = node.WaitLine(next_line, [&](const std::string& l) { return l == mark; }, 60,
                                         "the report's count line");
    const std::size_t block = node.WaitLine(
        at, [](const std::string& l) { return l == "Corresponding transformation matrix:"; }, 60, "the matrix");
    node.WaitLine(block + 6, [](const std::string&) { return true; }, 60, "the end of the report");
    bool registered = false;
    for (std::size_t i = at; i < block; ++i)
      registered = registered || node.Line(i).rfind("Normal Distributions Transform converged:", 0) == 0;
    if (registered != expect_registration)
      Fail("pair " + mark + (registered ? " was registered" : " was not registered"));
    if (matrix != nullptr)
      for (int r = 0; r < 4; ++r)
      {
        std::istringstream row(node.Line(block + 2 + static_cast<std::size_t>(r)));
        for (int col = 0; col < 4; ++col)
          row >> (*matrix)(r, col);
      }
    next_line = block + 7;
  };

  int count = 0;
  Eigen::Matrix4f matrix = Eigen::Matrix4f::Zero();
  double first_pair_ms = 0.0;
  if (fixed)
  {
    for (; count < kRegisteredPairs; ++count)
      send(count, tiny_parent, tiny_child, true, nullptr);
  }
  const std::string floor_kind = fixed ? "fixed" : "register";
  {
    const CpuSample before = node.IdleCpu();
    send(count, parent_msg, child_msgs[0], !fixed, &matrix);
    first_pair_ms = 1e3 * (node.IdleCpu().clock_seconds - before.clock_seconds);
    ++count;
    floor.Pair(floor_kind);
    if (fixed)
      floor.Pair("memcpy");
  }
  Profiler profiler(options.profile, node.pid());
  const bool peak_reset = node.ResetPeak();
  const CpuSample start = node.IdleCpu();
  CpuSample last = start;
  std::vector<double> per_pair, ratios;
  FloorTally library, copy;
  std::size_t output_bytes = 0;
  for (int measured = 0; measured < options.pairs || (fixed && last.clock_seconds - start.clock_seconds < options.min_cpu);
       ++measured, ++count)
  {
    send(count, parent_msg, child_msgs[static_cast<std::size_t>(count % bench::kChildVariants)], !fixed, &matrix);
    const CpuSample now = node.IdleCpu();
    per_pair.push_back(now.clock_seconds - last.clock_seconds);
    last = now;
    {
      std::lock_guard<std::mutex> lock(output.mutex);
      output_bytes = output.last_bytes;
    }
    library.Add(floor.Pair(floor_kind));
    ratios.push_back(per_pair.back() / library.cpu.back());
    if (fixed)
      copy.Add(floor.Pair("memcpy"));
  }
  const long peak_kb = node.StatusKb("VmHWM");
  profiler.Stop();
  node.Stop();

  const double pairs = static_cast<double>(per_pair.size());
  const double user_ms = 1e3 * (last.user_seconds - start.user_seconds) / pairs;
  const double system_ms = 1e3 * (last.system_seconds - start.system_seconds) / pairs;
  std::printf("NODE mode=%s size=%zu pairs=%zu cpu_ms=%.6f user_ms=%.6f system_ms=%.6f clock_ms=%.6f median_ms=%.6f "
              "faults=%.1f ratio_median=%.4f first_pair_ms=%.3f hwm_kb=%ld idle_rss_kb=%ld peak_reset=%d "
              "inflight_bytes=%zu matrix=",
              options.mode.c_str(), options.size, per_pair.size(), user_ms + system_ms, user_ms, system_ms,
              1e3 * (last.clock_seconds - start.clock_seconds) / pairs, 1e3 * Median(per_pair),
              (last.minor_faults - start.minor_faults) / pairs, Median(ratios), first_pair_ms, peak_kb, idle_rss_kb,
              peak_reset ? 1 : 0, parent_msg.data.size() + child_msgs[0].data.size() + output_bytes);
  auto print_series = [](const std::vector<double>& seconds) {
    std::printf(" series_ms=");
    for (std::size_t i = 0; i < seconds.size(); ++i)
      std::printf("%s%.3f", i ? "," : "", 1e3 * seconds[i]);
  };
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      std::printf("%s%g", r + c ? "," : "", matrix(r, c));
  print_series(per_pair);
  std::printf("\n");

  auto print_floor = [&](const char* kind, const FloorTally& tally) {
    const double n = static_cast<double>(tally.cpu.size());
    std::printf("FLOOR mode=%s size=%zu pairs=%zu cpu_ms=%.6f median_ms=%.6f user_ms=%.6f system_ms=%.6f faults=%.1f",
                kind, options.size, tally.cpu.size(), 1e3 * tally.total.cpu / n, 1e3 * Median(tally.cpu),
                1e3 * tally.total.user / n, 1e3 * tally.total.system / n, tally.total.faults / n);
    print_series(tally.cpu);
  };
  print_floor(floor_kind.c_str(), library);
  if (fixed)
  {
    std::printf("\n");
    print_floor("memcpy", copy);
    std::printf(" bytes=%zu\n", parent_msg.data.size() + child_msgs[0].data.size() + output_bytes);
  }
  else
  {
    const std::string answer = floor.Ask("matrix");
    std::printf(" matrix=%s\n", answer.c_str());
  }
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
    else if (key == "--scan-a")
      options.scan_a = value;
    else if (key == "--scan-b")
      options.scan_b = value;
    else
    {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (options.node.empty() || options.floor.empty() || options.size == 0 || options.pairs < 1 ||
      (options.mode != "register" && options.mode != "fixed"))
  {
    std::fprintf(stderr,
                 "usage: ostrel_benchmark_feeder --node PATH --floor PATH --mode register|fixed --size N [--pairs N]\n"
                 "                               [--min-cpu SECONDS] [--log FILE] [--scan-a PATH] [--scan-b PATH]\n"
                 "                               [--profile COMMAND-WITH-%%PID%%]\n");
    return 2;
  }
  int status = 1;
  try
  {
    status = Run(options);
  }
  catch (const std::exception& error)
  {
    std::fprintf(stderr, "feeder: %s\n", error.what());
  }
  ros::shutdown();
  return status;
}
