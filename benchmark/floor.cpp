// The library floor: the calls the node makes for one pair, with the same
// settings, in one process and without ROS, timed in CPU seconds.
//
//   register: pair 0 from the rough guess, then pairs seeded with the previous
//     result: voxel grid, NDT target set-up, align, fitness score, likelihood,
//     transform of the full child, merge.
//   fixed: fromROSMsg of both clouds, transform, merge, toROSMsg.
//   memcpy: one memcpy of both input messages' data and of the output's.
//   schedule: the calibration's 100 registrations of one pair of PCD files,
//     the first from no guess (identity), each later one seeded with the
//     previous result, each as a registered pair above: what a calibration
//     of that pair costs with the bare library on one thread.
//
//   ostrel_benchmark_floor serve SIZE --scene PCD_FILE
//       builds the clouds, then for each line "register", "fixed" or "memcpy"
//       on stdin does that kind's next pair and answers
//       "cpu_s user_s system_s minor_faults"; "matrix" answers the last
//       registration result. The feeder runs it, one pair after each of the
//       node's, so that both meet the machine in the same state.
//   ostrel_benchmark_floor schedule PARENT.pcd CHILD.pcd
//       prints "SCHEDULE registrations=100 wall_s=... cpu_s=..." (run it on one core).
//
// It links PCL only, none of ostrel, so that it measures the bare library:
// even the mounting's matrix is composed here on its own.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <pcl/common/transforms.h>
#include <pcl/filters/voxel_grid.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/registration/ndt.h>
#include <pcl_conversions/pcl_conversions.h>

#include "cloud_msg.h"
#include "scene.h"

namespace
{
typedef pcl::PointCloud<pcl::PointXYZI> Cloud;

// The node's defaults.
constexpr double kVoxelSize = 0.1;
constexpr double kNdtEpsilon = 0.01;
constexpr double kNdtStepSize = 0.1;
constexpr double kNdtResolution = 1.0;
constexpr int kNdtIterations = 400;

// T(x, y, z) * Rz(yaw) * Ry(pitch) * Rx(roll), composed in float as the node composes its guess:
// the registration's path depends on the guess to the last bit.
Eigen::Matrix4f PoseMatrix(const bench::Pose& pose)
{
  const Eigen::Translation3f t(static_cast<float>(pose.x), static_cast<float>(pose.y), static_cast<float>(pose.z));
  const Eigen::AngleAxisf rx(static_cast<float>(pose.roll), Eigen::Vector3f::UnitX());
  const Eigen::AngleAxisf ry(static_cast<float>(pose.pitch), Eigen::Vector3f::UnitY());
  const Eigen::AngleAxisf rz(static_cast<float>(pose.yaw), Eigen::Vector3f::UnitZ());
  return (t * rz * ry * rx).matrix();
}

double Seconds(const timeval& t)
{
  return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
}

// What one pair cost this process.
struct Cost
{
  double cpu = 0.0, user = 0.0, system = 0.0, faults = 0.0;
};

template <typename Work>
Cost Measure(Work work)
{
  rusage before, after;
  timespec start, end;
  getrusage(RUSAGE_SELF, &before);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  work();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
  getrusage(RUSAGE_SELF, &after);
  Cost cost;
  cost.cpu = static_cast<double>(end.tv_sec - start.tv_sec) + 1e-9 * static_cast<double>(end.tv_nsec - start.tv_nsec);
  cost.user = Seconds(after.ru_utime) - Seconds(before.ru_utime);
  cost.system = Seconds(after.ru_stime) - Seconds(before.ru_stime);
  cost.faults = static_cast<double>(after.ru_minflt - before.ru_minflt);
  return cost;
}

Cloud::Ptr ToCloud(const bench::Points& points)
{
  Cloud::Ptr cloud(new Cloud);
  cloud->reserve(points.size());
  for (const bench::Point& p : points)
  {
    pcl::PointXYZI q;
    q.x = p.x;
    q.y = p.y;
    q.z = p.z;
    q.intensity = p.intensity;
    cloud->push_back(q);
  }
  cloud->is_dense = true;
  return cloud;
}

// One registered pair as the node does it, from `guess`, which becomes its result.
void RegisterOnce(const Cloud::Ptr& parent, const Cloud::Ptr& child, Eigen::Matrix4f& guess, double& sink,
                  std::vector<int>& iterations)
{
  Cloud::Ptr filtered(new Cloud);
  pcl::VoxelGrid<pcl::PointXYZI> voxel_grid;
  voxel_grid.setInputCloud(child);
  const float leaf = static_cast<float>(kVoxelSize);
  voxel_grid.setLeafSize(leaf, leaf, leaf);
  voxel_grid.filter(*filtered);

  pcl::NormalDistributionsTransform<pcl::PointXYZI, pcl::PointXYZI> ndt;
  ndt.setTransformationEpsilon(kNdtEpsilon);
  ndt.setStepSize(kNdtStepSize);
  ndt.setResolution(static_cast<float>(kNdtResolution));
  ndt.setMaximumIterations(kNdtIterations);
  ndt.setInputSource(filtered);
  ndt.setInputTarget(parent);

  Cloud::Ptr output(new Cloud);
  ndt.align(*output, guess);
  sink += ndt.getFitnessScore() + ndt.getTransformationLikelihood() + ndt.hasConverged();
  pcl::transformPointCloud(*child, *output, ndt.getFinalTransformation());
  guess = ndt.getFinalTransformation();
  *output += *parent;
  sink += static_cast<double>(output->size());
  iterations.push_back(ndt.getFinalNumIteration());
}

// The input is already a cloud: the node's conversion in is not part of this floor.
class RegisterFloor
{
  Cloud::Ptr parent_;
  std::vector<Cloud::Ptr> children_;
  Eigen::Matrix4f guess_ = PoseMatrix(bench::RoughGuess());
  int pair_ = 0;
  double sink_ = 0.0;

public:
  std::vector<int> iterations;

  RegisterFloor(const bench::Points& base, std::size_t size) : parent_(ToCloud(bench::ParentCloud(base, size)))
  {
    for (int v = 0; v < bench::kChildVariants; ++v)
      children_.push_back(ToCloud(bench::ChildCloud(base, size, v, PoseMatrix(bench::Mounting()))));
  }

  const Eigen::Matrix4f& result() const { return guess_; }

  Cost Pair()
  {
    const Cloud::Ptr& child = children_[static_cast<std::size_t>(pair_++ % bench::kChildVariants)];
    return Measure([&] { RegisterOnce(parent_, child, guess_, sink_, iterations); });
  }
};

class FixedFloor
{
  sensor_msgs::PointCloud2 parent_msg_;
  std::vector<sensor_msgs::PointCloud2> child_msgs_;
  Eigen::Matrix4f transform_ = PoseMatrix(bench::Mounting());
  int pair_ = 0;

public:
  std::size_t sink = 0;

  FixedFloor(const bench::Points& base, std::size_t size)
    : parent_msg_(bench::MakeCloudMsg(bench::ParentCloud(base, size), "parent_lidar"))
  {
    for (int v = 0; v < bench::kChildVariants; ++v)
      child_msgs_.push_back(bench::MakeCloudMsg(bench::ChildCloud(base, size, v, transform_), "child_lidar"));
  }

  Cost Pair()
  {
    const sensor_msgs::PointCloud2& child_msg = child_msgs_[static_cast<std::size_t>(pair_++ % bench::kChildVariants)];
    return Measure([&] {
      Cloud parent, child, output;
      pcl::fromROSMsg(parent_msg_, parent);
      pcl::fromROSMsg(child_msg, child);
      pcl::transformPointCloud(child, output, transform_);
      output += parent;
      sensor_msgs::PointCloud2 out_msg;
      pcl::toROSMsg(output, out_msg);
      out_msg.header.frame_id = parent_msg_.header.frame_id;
      sink += out_msg.data.size() + out_msg.data[out_msg.data.size() / 2];
    });
  }
};

class MemcpyFloor
{
  // Output: both clouds as pcl::PointXYZI, 32 bytes a point.
  std::size_t in_bytes_, out_bytes_;
  std::vector<unsigned char> parent_src_, child_src_, out_src_, parent_dst_, child_dst_, out_dst_;

public:
  std::size_t sink = 0;

  explicit MemcpyFloor(std::size_t size)
    : in_bytes_(size * sizeof(bench::Point)),
      out_bytes_(2 * size * sizeof(pcl::PointXYZI)),
      parent_src_(in_bytes_, 1),
      child_src_(in_bytes_, 2),
      out_src_(out_bytes_, 3),
      parent_dst_(in_bytes_, 0),
      child_dst_(in_bytes_, 0),
      out_dst_(out_bytes_, 0)
  {
  }

  Cost Pair()
  {
    const Cost cost = Measure([&] {
      std::memcpy(parent_dst_.data(), parent_src_.data(), in_bytes_);
      std::memcpy(child_dst_.data(), child_src_.data(), in_bytes_);
      std::memcpy(out_dst_.data(), out_src_.data(), out_bytes_);
    });
    sink += parent_dst_[sink % in_bytes_] + child_dst_[in_bytes_ / 2] + out_dst_[out_bytes_ - 1];
    return cost;
  }
};

void PrintMatrix(const Eigen::Matrix4f& m)
{
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      std::printf("%s%g", r + c ? "," : "", m(r, c));
}

int Serve(const bench::Points& base, std::size_t size)
{
  std::unique_ptr<RegisterFloor> registration;
  std::unique_ptr<FixedFloor> fixed;
  std::unique_ptr<MemcpyFloor> copy;
  std::string command;
  std::printf("ready\n");
  std::fflush(stdout);
  while (std::getline(std::cin, command))
  {
    Cost cost;
    if (command == "register")
    {
      if (!registration)
        registration = std::make_unique<RegisterFloor>(base, size);
      cost = registration->Pair();
    }
    else if (command == "fixed")
    {
      if (!fixed)
        fixed = std::make_unique<FixedFloor>(base, size);
      cost = fixed->Pair();
    }
    else if (command == "memcpy")
    {
      if (!copy)
        copy = std::make_unique<MemcpyFloor>(size);
      cost = copy->Pair();
    }
    else if (command == "matrix" && registration)
    {
      PrintMatrix(registration->result());
      std::printf(" iterations=");
      for (std::size_t i = 0; i < registration->iterations.size(); ++i)
        std::printf("%s%d", i ? "," : "", registration->iterations[i]);
      std::printf("\n");
      std::fflush(stdout);
      continue;
    }
    else
    {
      std::fprintf(stderr, "floor: unknown command '%s'\n", command.c_str());
      return 2;
    }
    std::printf("%.9f %.9f %.9f %.0f\n", cost.cpu, cost.user, cost.system, cost.faults);
    std::fflush(stdout);
  }
  return 0;
}

// The calibration's registrations of one pair: the whole-calibration rows' floor.
int Schedule(const char* parent_file, const char* child_file)
{
  constexpr int kRegistrations = 100;
  std::string why;
  const bench::Points parent_points = bench::LoadScene(parent_file, why);
  const bench::Points child_points = why.empty() ? bench::LoadScene(child_file, why) : bench::Points();
  if (!why.empty())
  {
    std::fprintf(stderr, "floor: %s\n", why.c_str());
    return 1;
  }
  const Cloud::Ptr parent = ToCloud(parent_points);
  const Cloud::Ptr child = ToCloud(child_points);
  Eigen::Matrix4f guess = Eigen::Matrix4f::Identity();
  double sink = 0.0;
  std::vector<int> iterations;
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const Cost cost = Measure([&] {
    for (int i = 0; i < kRegistrations; ++i)
      RegisterOnce(parent, child, guess, sink, iterations);
  });
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double wall =
      static_cast<double>(end.tv_sec - start.tv_sec) + 1e-9 * static_cast<double>(end.tv_nsec - start.tv_nsec);
  std::printf("SCHEDULE registrations=%d wall_s=%.3f cpu_s=%.3f sink=%g\n", kRegistrations, wall, cost.cpu, sink);
  return 0;
}

int Usage()
{
  std::fprintf(stderr,
               "usage: ostrel_benchmark_floor serve SIZE --scene PCD_FILE\n"
               "       ostrel_benchmark_floor schedule PARENT.pcd CHILD.pcd\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv)
{
  if (argc == 4 && std::string(argv[1]) == "schedule")
    return Schedule(argv[2], argv[3]);
  if (argc != 5 || std::string(argv[1]) != "serve" || std::string(argv[3]) != "--scene")
    return Usage();
  const std::size_t size = std::strtoul(argv[2], nullptr, 10);
  if (size == 0)
    return Usage();
  std::string why;
  const bench::Points scene = bench::LoadScene(argv[4], why);
  if (!why.empty())
  {
    std::fprintf(stderr, "floor: %s\n", why.c_str());
    return 1;
  }
  return Serve(scene, size);
}
