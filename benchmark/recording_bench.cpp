// What reading a recording costs ostrel_calibrate: opens it as the command does
// (by content), reads, decodes, pairs and checks its clouds as the command's
// first pass does, up to PAIRS pairs (0: all of them), and prints one line:
//   RECORDING kind=read bytes=B pairs=N cpu_s=C wall_s=W peak_rss_mb=M
//   ostrel_recording_bench RECORDING PARENT_TOPIC CHILD_TOPIC PAIRS

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <pcl/console/print.h>
#include <ros/time.h>
#include <sys/resource.h>
#include <sys/stat.h>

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

long long RecordingBytes(const std::string& path)
{
  struct stat status{};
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
  const double cpu_start = CpuSeconds();
  const auto wall_start = std::chrono::steady_clock::now();
  try
  {
    const ostrel_calibrate::Recording recording(argv[1], argv[2], argv[3]);
    const int pairs = recording.CountUsablePairs(limit).usable;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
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
