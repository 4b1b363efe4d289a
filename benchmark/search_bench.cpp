// How long the mounting search takes and where it lands, on simulated rigs
// with a dense parent, one "SEARCH key=value ..." line a case for benchmark/table.py:
//   ostrel_search_bench [--threads N] [--azimuth-steps N] [--cases N] [--seed N]
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "ostrel/core/pose.h"
#include "ostrel/core/search/describe_search.h"
#include "pcl_pair.h"

namespace
{
// Each case draws a random true mounting, simulates one frame of both sensors from it, lets
// FindMounting recover the mounting from the two clouds alone, and measures the result against the
// truth. The random engine is shared by the cases and seeded once, so a case's mounting depends on
// the seed and on the draws before it. Raising the number of cases therefore keeps the earlier
// mountings unchanged.
constexpr double kDeg = M_PI / 180.0;

struct Options
{
  int threads = 4;
  int azimuth_steps = 1775;  // about 100 000 returns of the 64-beam parent in the yard
  int cases = 8;
  unsigned seed = 7;
};

Options ParseOptions(int argc, char** argv)
{
  Options options;
  // Arguments are taken in flag and value pairs: an unknown flag is skipped with its value, and a
  // last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2)
  {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--threads")
      options.threads = value;
    else if (flag == "--azimuth-steps")
      options.azimuth_steps = value;
    else if (flag == "--cases")
      options.cases = value;
    else if (flag == "--seed")
      options.seed = static_cast<unsigned>(value);
  }
  return options;
}

// A mounting anywhere in the space the search covers, kept above the yard's ground.
ostrel::Pose DrawMounting(std::mt19937& engine)
{
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  ostrel::Pose pose;
  // Redraws until the point lies within 5 m of the parent, the default max_sensor_distance: x = 4,
  // y = 4 is already 5.66 m away and is rejected. Height stays between -1 and 2 m.
  do
  {
    pose.x = 5.0 * unit(engine);
    pose.y = 5.0 * unit(engine);
    pose.z = 0.5 + 1.5 * unit(engine);
  } while (std::hypot(pose.x, pose.y, pose.z) > 5.0);
  pose.roll = M_PI * unit(engine);
  pose.pitch = 60.0 * kDeg * unit(engine);
  pose.yaw = M_PI * unit(engine);
  return pose;
}
}  // namespace

int main(int argc, char** argv)
{
  const Options options = ParseOptions(argc, argv);
  ostrel_sim::LidarModel parent_model = ostrel_sim::kParentLidar;
  parent_model.azimuth_steps = options.azimuth_steps;
  ostrel::Config config;
  // A value of 0 means all cores for both settings.
  config.ndt_threads = config.search_threads = options.threads;
  std::mt19937 engine(options.seed);

  for (int c = 0; c < options.cases; ++c)
  {
    const ostrel::Pose truth = DrawMounting(engine);
    const ostrel_sim::SimulatedRig rig(ostrel_sim::MakeYardScene(), truth, ostrel_sim::kChildLidar, parent_model);
    ostrel::Cloud::Ptr parent(new ostrel::Cloud);
    ostrel::Cloud::Ptr child(new ostrel::Cloud);
    rig.MakeFrame(0.01, options.seed, c, *parent, *child);
    const ostrel::SearchResult found = ostrel::FindMounting(parent, child, config);
    const Eigen::Matrix4f true_matrix = ostrel::PoseMatrix(truth);
    const ostrel::AlignmentScorer scorer(parent, ostrel::SettingsFor(config));
    // Scores the true pose on the same clouds, which helps explain a large error: a truth scoring
    // above the found pose was missed by the search, while one scoring below it means the score
    // itself prefers the wrong pose.
    const double credibility_at_truth = ostrel::Credibility(scorer.Measure(*child, true_matrix), scorer.settings());
    std::cout << "SEARCH pose=" << truth.x << "," << truth.y << "," << truth.z << "," << truth.roll / kDeg << ","
              << truth.pitch / kDeg << "," << truth.yaw / kDeg << " parent_points=" << parent->size()
              << " child_points=" << child->size() << " seconds=" << found.seconds << " threads=" << found.threads
              << " candidates=" << found.candidates << " credible=" << (found.credible ? 1 : 0)
              << " credibility=" << found.credibility << " credibility_at_truth=" << credibility_at_truth
              << " error_cm=" << 100.0 * ostrel::TranslationBetween(found.T_parent_child, true_matrix)
              << " error_deg=" << ostrel::RotationBetween(found.T_parent_child, true_matrix) / kDeg << std::endl;
    // Goes to stderr so that stdout holds only the SEARCH lines.
    std::cerr << "search_bench: " << ostrel::DescribeSearch(found) << "\n";
  }
  return 0;
}
