// Writes one simulated pair of clouds as PCD files, for calibrating offline:
//   ostrel_sim_pair OUT_DIR x y z roll pitch yaw [--seed N] [--noise M] [--child-beams 16|64]
// OUT_DIR/parent.pcd and OUT_DIR/child.pcd hold the rays that returned (x y z
// intensity, binary); the child is mounted at the given pose in the parent frame.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include <pcl/io/pcd_io.h>

#include "pcl_pair.h"

namespace
{
int Usage()
{
  std::cerr << "usage: ostrel_sim_pair OUT_DIR x y z roll pitch yaw [--seed N] [--noise M] [--child-beams 16|64]\n";
  return 1;
}
}  // namespace

int main(int argc, char** argv)
{
  if (argc < 8)
    return Usage();
  const std::string out_dir = argv[1];
  double values[6];
  for (int i = 0; i < 6; ++i)
  {
    char* end = nullptr;
    values[i] = std::strtod(argv[2 + i], &end);
    if (end == argv[2 + i] || *end != '\0' || !std::isfinite(values[i]))
      return Usage();
  }
  std::uint32_t seed = 1;
  double noise_sigma = 0.01;
  int child_beams = 16;
  for (int i = 8; i + 1 < argc; i += 2)
  {
    const std::string flag = argv[i];
    if (flag == "--seed")
      seed = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (flag == "--noise")
      noise_sigma = std::strtod(argv[i + 1], nullptr);
    else if (flag == "--child-beams")
      child_beams = std::atoi(argv[i + 1]);
    else
      return Usage();
  }
  if ((argc - 8) % 2 != 0 || (child_beams != 16 && child_beams != 64))
    return Usage();

  const ostrel_sim::Mounting parent_from_child{values[0], values[1], values[2], values[3], values[4], values[5]};
  const ostrel_sim::PclPair pair = ostrel_sim::SimulatePclPair(
      ostrel_sim::MakeYardScene(), ostrel_sim::kParentLidar,
      child_beams == 64 ? ostrel_sim::DenseChildLidar() : ostrel_sim::kChildLidar, parent_from_child, noise_sigma, seed);
  const ostrel_sim::PclCloud& parent = pair.parent;
  const ostrel_sim::PclCloud& child = pair.child;
  if (parent.empty() || child.empty() || pcl::io::savePCDFileBinary(out_dir + "/parent.pcd", parent) != 0 ||
      pcl::io::savePCDFileBinary(out_dir + "/child.pcd", child) != 0)
  {
    std::cerr << "ostrel_sim_pair: could not write the pair into " << out_dir << "\n";
    return 1;
  }
  std::cout << "parent " << parent.size() << " points, child " << child.size() << " points\n";
  return 0;
}
