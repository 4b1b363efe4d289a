// Writes one simulated pair of clouds as PCD files, for calibrating offline:
//   ostrel_sim_pair OUT_DIR x y z roll pitch yaw [--seed N] [--noise M] [--child-beams 16|64]
//                   [--parent-lidar 64|narrow|rosette|nodding360] [--child-lidar 16|64|narrow|rosette|nodding360]
//                   [--frame F]
// OUT_DIR/parent.pcd and OUT_DIR/child.pcd hold the rays that returned (x y z
// intensity, binary); the child is mounted at the given pose in the parent frame.
// The parent is the 64-beam spinning LiDAR, the child the 16-beam one, unless
// told otherwise; "narrow" is the front-facing 60 x 20 degree unit, "rosette"
// and "nodding360" the non-repetitive ones, whose frame F (0 by default) is written.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include <pcl/io/pcd_io.h>

#include "arguments.h"
#include "pcl_pair.h"

namespace
{
int Usage()
{
  std::cerr << "usage: ostrel_sim_pair OUT_DIR x y z roll pitch yaw [--seed N] [--noise M] [--child-beams 16|64]\n"
               "                       [--parent-lidar "
            << ostrel_sim::kParentLidarNames << "] [--child-lidar " << ostrel_sim::kChildLidarNames
            << "] [--frame F]\n";
  return 1;
}

int Refuse(const std::string& why)
{
  std::cerr << "ostrel_sim_pair: " << why << "\n";
  return 1;
}

bool Save(const std::string& path, const ostrel_sim::PclCloud& cloud)
{
  try
  {
    return pcl::io::savePCDFileBinary(path, cloud) == 0;
  }
  catch (const pcl::IOException&)  // a file it may not write
  {
    return false;
  }
}
}  // namespace

int main(int argc, char** argv)
{
  if (argc < 8 || (argc - 8) % 2 != 0)
    return Usage();
  const std::string out_dir = argv[1];
  ostrel_sim::Mounting T_parent_child;
  std::string problem = ostrel_sim::ParseMounting(argv, 2, T_parent_child);
  std::uint32_t seed = 1;
  std::uint32_t frame = 0;
  double noise_sigma = 0.01;
  std::optional<ostrel_sim::LidarModel> parent_model = ostrel_sim::kParentLidar;
  std::optional<ostrel_sim::LidarModel> child_model = ostrel_sim::kChildLidar;
  for (int i = 8; i + 1 < argc && problem.empty(); i += 2)
  {
    const std::string flag = argv[i];
    if (flag == "--seed")
      problem = ostrel_sim::ParseSeed(flag, argv[i + 1], seed);
    else if (flag == "--noise")
      problem = ostrel_sim::ParseNoise(flag, argv[i + 1], noise_sigma);
    else if (flag == "--frame")
      problem = ostrel_sim::ParseSeed(flag, argv[i + 1], frame);
    else if (flag == "--child-beams" && (argv[i + 1] == std::string("16") || argv[i + 1] == std::string("64")))
      child_model = ostrel_sim::ChildLidarNamed(argv[i + 1]);
    else if (flag == "--child-lidar")
      child_model = ostrel_sim::ChildLidarNamed(argv[i + 1]);
    else if (flag == "--parent-lidar")
      parent_model = ostrel_sim::ParentLidarNamed(argv[i + 1]);
    else
      return Usage();
  }
  if (!parent_model || !child_model)
    return Usage();
  if (problem.empty())
    problem = ostrel_sim::CheckOutputFolder(out_dir);
  if (!problem.empty())
    return Refuse(problem);

  const ostrel_sim::PclPair pair = ostrel_sim::SimulatePclPair(ostrel_sim::MakeYardScene(), *parent_model, *child_model,
                                                               T_parent_child, noise_sigma, seed, frame);
  const ostrel_sim::PclCloud& parent = pair.parent;
  const ostrel_sim::PclCloud& child = pair.child;
  if (parent.empty() || child.empty())
    return Refuse("the child mounted there sees nothing of the yard: no pair written");
  if (!Save(out_dir + "/parent.pcd", parent) || !Save(out_dir + "/child.pcd", child))
    return Refuse("could not write the pair into " + out_dir);
  std::cout << "parent " << parent.size() << " points, child " << child.size() << " points\n";
  return 0;
}
