#ifndef OSTREL_BENCHMARK_PROCESSES_H
#define OSTREL_BENCHMARK_PROCESSES_H

// The feeder's child processes: the node (or ostrel_calibrate) whose output, CPU
// time and memory it reads, the floor program it asks one pair at a time, and an
// optional profiler.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench
{
using Clock = std::chrono::steady_clock;

[[noreturn]] inline void Fail(const std::string& why)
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
inline std::vector<char*> Argv(const std::string& path, const std::vector<std::string>& args)
{
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Forks and runs `path` with `stdin_fd` (-1: this process's) and `stdout_fd` as its
// standard input and output; the child closes the pipe ends in `pipe_fds` first.
inline pid_t Spawn(const std::string& path, const std::vector<std::string>& args, int stdin_fd, int stdout_fd,
                   std::initializer_list<int> pipe_fds)
{
  std::vector<char*> argv = Argv(path, args);
  const pid_t pid = fork();
  if (pid < 0)
    Fail("fork failed");
  if (pid == 0)
  {
    if (stdin_fd >= 0)
      dup2(stdin_fd, STDIN_FILENO);
    dup2(stdout_fd, STDOUT_FILENO);
    for (int fd : pipe_fds)
      close(fd);
    execv(path.c_str(), argv.data());
    std::perror("execv");
    _exit(127);
  }
  return pid;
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

  void CloseOutput()
  {
    if (reader_.joinable())
      reader_.join();
    if (out_fd_ >= 0)
      close(out_fd_);
    out_fd_ = -1;
  }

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
    pid_ = Spawn(path, args, -1, fds[1], {fds[0], fds[1]});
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
    CloseOutput();
  }

  // For a program that ends on its own: waits for it and returns what it cost, all threads.
  rusage Finish()
  {
    rusage usage{};
    int status = 0;
    if (pid_ <= 0 || wait4(pid_, &status, 0, &usage) != pid_)
      Fail("lost the measured program");
    pid_ = -1;
    CloseOutput();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      Fail("the measured program failed");
    return usage;
  }

  // A stopped process burns no CPU, so another can do its pair on an equal machine meanwhile.
  void Pause() { kill(pid_, SIGSTOP); }
  void Resume() { kill(pid_, SIGCONT); }

  // utime + stime of all its threads, from the kernel's nanosecond process clock.
  double CpuSeconds() const
  {
    timespec ts;
    clock_gettime(cpu_clock_, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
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
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick, CpuSeconds(),
            static_cast<double>(minflt)};
  }

  // Waits until the node burns (almost) no CPU, so a sample falls between two pairs.
  CpuSample IdleCpu()
  {
    double last = CpuSeconds();
    for (int tries = 0; tries < 500; ++tries)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
      const double now = CpuSeconds();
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
    pid_ = Spawn(path, args, in[0], out[1], {in[0], in[1], out[0], out[1]});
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
}  // namespace bench

#endif  // OSTREL_BENCHMARK_PROCESSES_H
