// Writes one simulated rig of several LiDARs as PCD files, for calibrating offline:
//   ostrel_sim_rig OUT_DIR [--seed N] [--noise M] [--elsewhere FRAME] [--near-field]
//                  [--parent-lidar 64|narrow|rosette|nodding360] [--child-lidar 16|64|narrow|rosette|nodding360]
//                  [--frame F] [--stand X Y YAW]
// OUT_DIR/roof.pcd is the parent (64 beams), OUT_DIR/<frame>.pcd each corner
// LiDAR (16 beams), all cast over one yard in one frame; OUT_DIR/truth.txt
// lists "frame x y z roll pitch yaw" of every child in the parent frame.
// --elsewhere FRAME casts that child with the whole rig moved to another spot
// of the scene: a child whose cloud comes from another scene.
// --near-field casts the car in a hall with near-field domes at its corners
// instead (NearFieldRig). --parent-lidar and --child-lidar put the sensor they
// name in place of the layout's parent, or of every child; a non-repetitive
// one is cast as its frame F (0 by default). --stand moves the whole rig X, Y
// metres along and YAW radians about the parent's own axes from where the
// layout stands it: the same rig standing in another place of its scene.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <pcl/io/pcd_io.h>

#include "arguments.h"
#include "pcl_pair.h"
#include "rig_layout.h"

namespace
{
// Where the rig stands for a child cast elsewhere: 6 m further on and turned.
const ostrel_sim::Mounting kT_elsewhere_parent{6.0, -3.0, 0.0, 0.0, 0.0, 0.9};

int Usage()
{
  std::cerr << "usage: ostrel_sim_rig OUT_DIR [--seed N] [--noise M] [--elsewhere FRAME] [--near-field] "
               "[--parent-lidar "
            << ostrel_sim::kParentLidarNames << "] [--child-lidar " << ostrel_sim::kChildLidarNames
            << "] [--frame F] [--stand X Y YAW]\n";
  return 1;
}

bool Save(const std::string& path, const ostrel_sim::PclCloud& cloud)
{
  try
  {
    return !cloud.empty() && pcl::io::savePCDFileBinary(path, cloud) == 0;
  }
  catch (const pcl::IOException&)  // a file it may not write
  {
    return false;
  }
}

int Refuse(const std::string& why)
{
  std::cerr << "ostrel_sim_rig: " << why << "\n";
  return 1;
}

// Why the command line cannot be written as asked, or empty: said before any file is.
std::string CheckArguments(const std::string& out_dir, const ostrel_sim::RigLayout& rig, const std::string& elsewhere)
{
  const auto named = [&](const ostrel_sim::RigMember& member) { return member.frame == elsewhere; };
  if (!elsewhere.empty() && std::none_of(rig.children.begin(), rig.children.end(), named))
    return "no child named " + elsewhere;
  return ostrel_sim::CheckOutputFolder(out_dir);
}

// "--stand X Y YAW": metres and radians, finite and within the hall or yard a rig stands in.
std::string ParseStand(char** values, ostrel_sim::Mounting& stand)
{
  double* targets[] = {&stand.x, &stand.y, &stand.yaw};
  for (int i = 0; i < 3; ++i)
  {
    char* end = nullptr;
    const double value = std::strtod(values[i], &end);
    if (end == values[i] || *end != '\0' || !std::isfinite(value) || std::fabs(value) > 100.0)
      return std::string("--stand takes X Y YAW: three numbers within 100 (m, rad), not ") + values[i];
    *targets[i] = value;
  }
  return "";
}
}  // namespace

int main(int argc, char** argv)
{
  if (argc < 2)
    return Usage();
  const std::string out_dir = argv[1];
  std::uint32_t seed = 1;
  double noise_sigma = 0.01;
  std::string elsewhere;
  bool near_field = false;
  std::uint32_t frame = 0;
  std::optional<ostrel_sim::LidarModel> parent_model;
  std::optional<ostrel_sim::LidarModel> child_model;
  ostrel_sim::Mounting stand{0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  std::string problem;
  for (int i = 2; i < argc && problem.empty(); ++i)
  {
    const std::string flag = argv[i];
    if (flag == "--near-field")
      near_field = true;
    else if (i + 1 == argc)
      return Usage();
    else if (flag == "--stand")
    {
      if (i + 3 >= argc)
        return Usage();
      problem = ParseStand(argv + i + 1, stand);
      i += 3;
    }
    else if (flag == "--seed")
      problem = ostrel_sim::ParseSeed(flag, argv[++i], seed);
    else if (flag == "--noise")
      problem = ostrel_sim::ParseNoise(flag, argv[++i], noise_sigma);
    else if (flag == "--elsewhere")
      elsewhere = argv[++i];
    else if (flag == "--frame")
      problem = ostrel_sim::ParseSeed(flag, argv[++i], frame);
    else if (flag == "--parent-lidar" && (parent_model = ostrel_sim::ParentLidarNamed(argv[++i])))
      continue;
    else if (flag == "--child-lidar" && (child_model = ostrel_sim::ChildLidarNamed(argv[++i])))
      continue;
    else
      return Usage();
  }
  using namespace ostrel_sim;
  const RigLayout rig = near_field ? NearFieldRig() : CarRig();
  if (problem.empty())
    problem = CheckArguments(out_dir, rig, elsewhere);
  if (!problem.empty())
    return Refuse(problem);
  const Eigen::Isometry3d T_world_parent = ToIsometry(rig.T_world_parent) * ToIsometry(stand);
  const Eigen::Isometry3d T_world_moved_parent = T_world_parent * ToIsometry(kT_elsewhere_parent);
  RangeNoise parent_noise(noise_sigma, seed, frame, 0);
  const PclCloud parent = ReturnedPoints(
      CastScan(rig.scene, parent_model ? *parent_model : rig.parent_model, T_world_parent, frame), parent_noise);
  if (!Save(out_dir + "/roof.pcd", parent))
  {
    std::cerr << "ostrel_sim_rig: could not write the rig into " << out_dir << "\n";
    return 1;
  }
  std::ofstream truth(out_dir + "/truth.txt");
  truth.precision(9);
  std::cout << "roof " << parent.size() << " points";
  std::uint32_t sensor = 1;
  for (const RigMember& member : rig.children)
  {
    const bool moved = member.frame == elsewhere;
    const Eigen::Isometry3d T_world_child =
        (moved ? T_world_moved_parent : T_world_parent) * ToIsometry(member.T_parent_child);
    RangeNoise noise(noise_sigma, seed, frame, sensor++);
    const PclCloud child =
        ReturnedPoints(CastScan(rig.scene, child_model ? *child_model : member.model, T_world_child, frame), noise);
    if (!Save(out_dir + "/" + member.frame + ".pcd", child))
    {
      std::cerr << "ostrel_sim_rig: could not write " << member.frame << " into " << out_dir << "\n";
      return 1;
    }
    const Mounting& m = member.T_parent_child;
    truth << member.frame << " " << m.x << " " << m.y << " " << m.z << " " << m.roll << " " << m.pitch << " " << m.yaw
          << "\n";
    std::cout << ", " << member.frame << " " << child.size();
  }
  std::cout << "\n";
  return truth.good() ? 0 : 1;
}
