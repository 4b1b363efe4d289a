// Writes the floor's registered pairs as a bag, in the floor's order (its parent
// with each child variant in turn, stamped 0.1 s apart), so that ostrel_calibrate
// registers exactly what the floor registers.
//   ostrel_benchmark_bag OUT.bag SIZE PAIRS --scene PCD_FILE

#include <cstdio>
#include <cstdlib>
#include <string>

#include <rosbag/bag.h>

#include "cloud_msg.h"
#include "ostrel/core/pose.h"
#include "scene.h"

int main(int argc, char** argv)
{
  if (argc != 6 || std::string(argv[4]) != "--scene")
  {
    std::fprintf(stderr, "usage: ostrel_benchmark_bag OUT.bag SIZE PAIRS --scene PCD_FILE\n");
    return 2;
  }
  const std::size_t size = std::strtoul(argv[2], nullptr, 10);
  const int pairs = std::atoi(argv[3]);
  std::string why;
  const bench::Points scene = bench::LoadScene(argv[5], why);
  if (!why.empty())
  {
    std::fprintf(stderr, "ostrel_benchmark_bag: %s\n", why.c_str());
    return 1;
  }
  const bench::Pose m = bench::Mounting();
  const Eigen::Matrix4f mounting = ostrel::PoseMatrix({m.x, m.y, m.z, m.roll, m.pitch, m.yaw});
  sensor_msgs::PointCloud2 parent = bench::MakeCloudMsg(bench::ParentCloud(scene, size), "parent_lidar");
  sensor_msgs::PointCloud2 children[bench::kChildVariants];
  for (int v = 0; v < bench::kChildVariants; ++v)
    children[v] = bench::MakeCloudMsg(bench::ChildCloud(scene, size, v, mounting), "child_lidar");

  rosbag::Bag bag(argv[1], rosbag::bagmode::Write);
  for (int pair = 0; pair < pairs; ++pair)
  {
    const ros::Time stamp(100.0 + 0.1 * pair);
    sensor_msgs::PointCloud2& child = children[pair % bench::kChildVariants];
    parent.header.stamp = child.header.stamp = stamp;
    bag.write(bench::kBagParentTopic, stamp, parent);
    bag.write(bench::kBagChildTopic, stamp, child);
  }
  bag.close();
  return 0;
}
