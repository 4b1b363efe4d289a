// What reading a recording costs ostrel_calibrate: opens it as the command does
// (by content), reads, decodes, pairs and checks its clouds as the command's
// first pass does, up to PAIRS pairs (0: all of them), and prints one line:
//   RECORDING kind=read bytes=B pairs=N cpu_s=C wall_s=W peak_rss_mb=M
// Reading the whole recording (PAIRS 0), it first reads the file's bytes plainly
// into one buffer, as cat does, for the floor of reading it from the page cache:
//   RECORDING kind=copy bytes=B cpu_s=C wall_s=W
//   ostrel_recording_bench RECORDING PARENT_TOPIC CHILD_TOPIC PAIRS

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pcl/console/print.h>
#include <ros/time.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errors.h"
#include "recording.h"

namespace
{
double CpuSeconds()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double PeakRssMb()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

double WallSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The file's bytes read through a 1 MiB buffer, twice: the first warms the page cache.
void PrintPlainCopy(const char* path, long long bytes)
{
  std::vector<char> buffer(1 << 20);
  double cpu = 0.0;
  double wall = 0.0;
  for (int pass = 0; pass < 2; ++pass)
  {
    const double cpu_start = CpuSeconds();
    const auto wall_start = std::chrono::steady_clock::now();
    const int file = open(path, O_RDONLY);
    while (file >= 0 && read(file, buffer.data(), buffer.size()) > 0)
    {
    }
    if (file >= 0)
      close(file);
    cpu = CpuSeconds() - cpu_start;
    wall = WallSince(wall_start);
  }
  std::printf("RECORDING kind=copy bytes=%lld cpu_s=%.3f wall_s=%.3f\n", bytes, cpu, wall);
}

long long RecordingBytes(const std::string& path)
{
  struct stat status
  {
  };
  return stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}
}  // namespace

int main(int argc, char** argv)
{
  if (argc != 5)
  {
    std::fprintf(stderr, "usage: ostrel_recording_bench RECORDING PARENT_TOPIC CHILD_TOPIC PAIRS\n");
    return 1;
  }
  pcl::console::setVerbosityLevel(pcl::console::L_ERROR);
  ros::Time::init();
  const int limit = std::atoi(argv[4]) > 0 ? std::atoi(argv[4]) : INT_MAX;
  if (limit == INT_MAX)
    PrintPlainCopy(argv[1], RecordingBytes(argv[1]));
  const double cpu_start = CpuSeconds();
  const auto wall_start = std::chrono::steady_clock::now();
  try
  {
    const ostrel_calibrate::Recording recording(argv[1], argv[2], argv[3]);
    const int pairs = recording.CountUsablePairs(limit).usable;
    const double wall = WallSince(wall_start);
    std::printf("RECORDING kind=read bytes=%lld pairs=%d cpu_s=%.3f wall_s=%.3f peak_rss_mb=%.1f\n",
                RecordingBytes(argv[1]), pairs, CpuSeconds() - cpu_start, wall, PeakRssMb());
  }
  catch (const ostrel_calibrate::InputError& error)
  {
    std::fprintf(stderr, "ostrel_recording_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
