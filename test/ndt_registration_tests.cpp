// ostrel::NdtRegistration against PCL's own NDT on the same clouds: the same
// registrations, chained as the calibration schedule chains them.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pcl/filters/voxel_grid_covariance.h>
#include <pcl/io/pcd_io.h>
#include <pcl/kdtree/kdtree_flann.h>
#include <pcl/registration/ndt.h>
#include <Eigen/Core>
#include <Eigen/StdVector>

#include "ostrel/core/pose.h"
#include "ostrel/core/registration/ndt_registration.h"
#include "ostrel/core/registration/nearest_points.h"
#include "ostrel/core/registration/occupied_cubes.h"
#include "ostrel/core/registration/registration.h"
#include "pcl_pair.h"

namespace
{
struct Outcome
{
  Eigen::Matrix4f T_parent_child;
  bool converged;
  double fitness_score;
  double likelihood;
  int iterations;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};
typedef std::vector<Outcome, Eigen::aligned_allocator<Outcome>> Outcomes;

struct Pair
{
  ostrel::Cloud::Ptr parent;
  ostrel::Cloud::Ptr child_filtered;
  ostrel::Pose guess;
};

// The yard rig seen once, the child thinned as the calibration thins it.
const Pair& SimulatedPair()
{
  static const Pair pair = [] {
    const ostrel_sim::SimulatedRig rig(ostrel_sim::MakeYardScene(), {1.2, -0.4, 0.3, 0.02, -0.03, 0.2},
                                       ostrel_sim::kChildLidar);
    ostrel::Cloud parent;
    ostrel::Cloud child;
    rig.MakeFrame(0.01, 1, 0, parent, child);
    Pair made{parent.makeShared(), ostrel::Cloud::Ptr(new ostrel::Cloud), {1.1, -0.3, 0.25, 0.0, 0.0, 0.15}};
    ostrel::DownsampleCloud(child.makeShared(), *made.child_filtered, 0.1);
    return made;
  }();
  return pair;
}

// The first recorded rig in name order, when the shared data sets lie beside the project.
std::string FirstRecordedRig()
{
  std::vector<std::string> rigs;
  std::error_code absent;
  for (const auto& entry : std::filesystem::directory_iterator(OSTREL_RIGS_DIR, absent))
    if (std::filesystem::exists(entry.path() / "parent.pcd"))
      rigs.push_back(entry.path().string() + "/");
  std::sort(rigs.begin(), rigs.end());
  return rigs.empty() ? std::string("/nonexistent/") : rigs.front();
}

const Pair* RecordedPair()
{
  static const Pair pair = [] {
    const std::string rig = FirstRecordedRig();
    Pair loaded{ostrel::Cloud::Ptr(new ostrel::Cloud), ostrel::Cloud::Ptr(new ostrel::Cloud), {}};
    ostrel::Cloud child;
    std::ifstream guess(rig + "guess.txt");
    if (!(guess >> loaded.guess.x >> loaded.guess.y >> loaded.guess.z >> loaded.guess.roll >> loaded.guess.pitch >>
          loaded.guess.yaw) ||
        pcl::io::loadPCDFile(rig + "parent.pcd", *loaded.parent) != 0 ||
        pcl::io::loadPCDFile(rig + "child.pcd", child) != 0)
      loaded.parent.reset();
    else
      ostrel::DownsampleCloud(child.makeShared(), *loaded.child_filtered, 0.1);
    return loaded;
  }();
  return pair.parent ? &pair : nullptr;
}

struct Case
{
  const char* name;
  bool recorded;
  ostrel::Pose seed_offset;  // added to the pair's guess
  double epsilon;
  int max_iterations;
  int registrations;     // each from the previous result
  int least_iterations;  // that the first registration must take, for the case to test what it says
};

std::ostream& operator<<(std::ostream& out, const Case& c)
{
  return out << c.name;
}

template <typename Ndt>
Outcomes RegisterChain(Ndt& ndt, const Pair& pair, const Case& c)
{
  ndt.setTransformationEpsilon(c.epsilon);
  ndt.setStepSize(0.1);
  ndt.setResolution(1.0f);
  ndt.setMaximumIterations(c.max_iterations);
  ndt.setInputSource(pair.child_filtered);
  ndt.setInputTarget(pair.parent);
  const ostrel::Pose& g = pair.guess;
  const ostrel::Pose& o = c.seed_offset;
  Eigen::Matrix4f guess =
      ostrel::PoseMatrix({g.x + o.x, g.y + o.y, g.z + o.z, g.roll + o.roll, g.pitch + o.pitch, g.yaw + o.yaw});
  Outcomes outcomes;
  ostrel::Cloud aligned;
  for (int i = 0; i < c.registrations; ++i)
  {
    ndt.align(aligned, guess);
    outcomes.push_back({ndt.getFinalTransformation(), ndt.hasConverged(), ndt.getFitnessScore(),
                        ndt.getTransformationLikelihood(), ndt.getFinalNumIteration()});
    guess = outcomes.back().T_parent_child;
  }
  return outcomes;
}

Outcomes RegisterChainOn(int threads, const Pair& pair, const Case& c)
{
  ostrel::NdtRegistration ndt;
  ndt.SetThreadCount(threads);
  return RegisterChain(ndt, pair, c);
}

void ExpectIdentical(const Outcomes& expected, const Outcomes& actual)
{
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
  {
    SCOPED_TRACE("registration " + std::to_string(i));
    EXPECT_EQ(0, std::memcmp(expected[i].T_parent_child.data(), actual[i].T_parent_child.data(), sizeof(float) * 16))
        << expected[i].T_parent_child << "\n\n"
        << actual[i].T_parent_child;
    EXPECT_EQ(expected[i].converged, actual[i].converged);
    EXPECT_EQ(expected[i].fitness_score, actual[i].fitness_score);
    EXPECT_EQ(expected[i].likelihood, actual[i].likelihood);
    EXPECT_EQ(expected[i].iterations, actual[i].iterations);
  }
}

void ExpectClose(const Outcomes& expected, const Outcomes& actual, double tolerance)
{
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
  {
    SCOPED_TRACE("registration " + std::to_string(i));
    EXPECT_LE((expected[i].T_parent_child - actual[i].T_parent_child).cwiseAbs().maxCoeff(), tolerance);
    EXPECT_NEAR(expected[i].fitness_score, actual[i].fitness_score, tolerance);
    EXPECT_NEAR(expected[i].likelihood, actual[i].likelihood, tolerance);
  }
}

class SameAsPcl : public ::testing::TestWithParam<Case>
{
};

TEST_P(SameAsPcl, BitForBitOnOneThreadAndReproducibleOnSeveral)
{
  const Case& c = GetParam();
  const Pair* pair = c.recorded ? RecordedPair() : &SimulatedPair();
  if (!pair)
    GTEST_SKIP() << "no recorded rig under " << OSTREL_RIGS_DIR;

  pcl::NormalDistributionsTransform<ostrel::Point, ostrel::Point> stock;
  const Outcomes expected = RegisterChain(stock, *pair, c);
  const Outcomes one_thread = RegisterChainOn(1, *pair, c);
  ExpectIdentical(expected, one_thread);
  EXPECT_GE(expected.front().iterations, c.least_iterations);

  for (const int threads : {2, 4, 7})
  {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const Outcomes first = RegisterChainOn(threads, *pair, c);
    ExpectIdentical(first, RegisterChainOn(threads, *pair, c));
    ExpectClose(one_thread, first, 1e-6);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Registrations, SameAsPcl,
    ::testing::Values(Case{"simulated_chain", false, {}, 0.01, 400, 3, 1},
                      // A metre and several degrees off, with an epsilon that keeps it iterating.
                      Case{"simulated_far_seed", false, {0.7, -0.6, 0.3, 0.05, -0.05, 0.15}, 1e-7, 60, 1, 20},
                      Case{"recorded_chain", true, {}, 0.01, 400, 3, 1}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A calibration keeps its target's NDT from pair to pair: each registration,
// of whichever source, gives what one set up afresh gives, to the bit, and a
// target of other points (or another resolution) is not mistaken for the kept one.
TEST(KeptTarget, RegistersAsAFreshNdtDoes)
{
  const Pair& pair = SimulatedPair();
  ostrel::Cloud::Ptr every_other(new ostrel::Cloud);
  for (std::size_t i = 0; i < pair.child_filtered->size(); i += 2)
    every_other->push_back((*pair.child_filtered)[i]);
  ostrel::Cloud::Ptr moved_parent(new ostrel::Cloud(*pair.parent));
  for (ostrel::Point& point : *moved_parent)
    point.x += 0.3f;
  ostrel::Config coarse;
  coarse.ndt_resolution = 2.0;
  const struct
  {
    ostrel::Cloud::Ptr parent;
    ostrel::Cloud::Ptr source;
    ostrel::Config config;
  } steps[] = {{pair.parent, pair.child_filtered, {}},
               {ostrel::Cloud::Ptr(new ostrel::Cloud(*pair.parent)), every_other, {}},  // the same points, copied
               {moved_parent, pair.child_filtered, {}},
               {moved_parent, every_other, coarse},
               {pair.parent, pair.child_filtered, {}}};
  ostrel::KeptTarget kept;
  Eigen::Matrix4f guess = ostrel::PoseMatrix(pair.guess);
  for (std::size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i)
  {
    SCOPED_TRACE("step " + std::to_string(i));
    const ostrel::Registration fresh = ostrel::RegisterPair(steps[i].parent, steps[i].source, guess, steps[i].config);
    const ostrel::Registration again =
        ostrel::RegisterPair(steps[i].parent, steps[i].source, guess, steps[i].config, kept);
    EXPECT_EQ(0, std::memcmp(fresh.T_parent_child.data(), again.T_parent_child.data(), sizeof(float) * 16));
    EXPECT_EQ(fresh.converged, again.converged);
    EXPECT_EQ(fresh.fitness_score, again.fitness_score);
    EXPECT_EQ(fresh.probability, again.probability);
    EXPECT_EQ(fresh.iterations, again.iterations);
    guess = fresh.T_parent_child;
  }
}

// The cubes find the centroids the grid's own radius search finds, in its
// order and at its distances: at random points, at points on cube faces and
// corners, at points all but exactly the radius from a centroid, and far
// outside the cloud; through the half cubes' lists of a small grid and the
// rows of whole cubes of a finer or a wider one.
TEST(CentroidCubes, FindWhatTheGridsRadiusSearchFinds)
{
  struct Grid
  {
    const char* name;
    float resolution;
    bool spread;  // the scene copied 40 times side by side
    bool listed;  // whether the grid is small enough for the half cubes' lists
  };
  const Grid grids[] = {{"listed, 1 m", 1.0f, false, true},
                        {"listed, 2.5 m", 2.5f, false, true},
                        {"rows, 0.7 m", 0.7f, false, false},
                        {"rows, 1 m, spread", 1.0f, true, false}};
  for (const Grid& g : grids)
  {
    SCOPED_TRACE(g.name);
    ostrel::Cloud::Ptr scene(new ostrel::Cloud(*SimulatedPair().parent));
    if (g.spread)
      for (int copy = 1, count = static_cast<int>(scene->size()); copy < 40; ++copy)
        for (int i = 0; i < count; ++i)
        {
          ostrel::Point moved = (*scene)[i];
          moved.getVector3fMap() += Eigen::Vector3f(70.0f * (copy % 7), 70.0f * (copy / 7), 0.0f);
          scene->push_back(moved);
        }
    const float resolution = g.resolution;
    pcl::VoxelGridCovariance<ostrel::Point> grid;
    grid.setLeafSize(resolution, resolution, resolution);
    grid.setInputCloud(scene);
    grid.filter(true);
    const ostrel::Cloud& centroids = *grid.getCentroids();
    ostrel::CentroidCubes cubes;
    ASSERT_TRUE(cubes.Build(centroids, std::vector<const ostrel::CentroidCubes::Leaf*>(centroids.size()), resolution));
    EXPECT_EQ(g.listed, cubes.listed());

    ostrel::Cloud queries;
    std::srand(7);
    const auto random = [] { return std::rand() / float(RAND_MAX) - 0.5f; };
    for (int i = 0; i < 4000; ++i)
    {
      const ostrel::Point& near = centroids[static_cast<std::size_t>(std::rand()) % centroids.size()];
      ostrel::Point query = near;
      if (i % 4 == 3)  // the radius from the centroid, a few float steps either way
      {
        const Eigen::Vector3f direction = Eigen::Vector3f(random(), random(), random()).normalized();
        query.getVector3fMap() += direction * resolution * (1.0f + (i % 3 - 1) * 1e-7f);
        queries.push_back(query);
        continue;
      }
      query.x += 2 * resolution * random();
      query.y += 2 * resolution * random();
      query.z += 2 * resolution * random();
      if (i % 3 == 0)  // on a face, an edge or a corner of the cubes
        query.x = resolution * std::round(query.x / resolution);
      if (i % 6 == 0)
        query.y = resolution * std::round(query.y / resolution);
      if (i % 12 == 0)
        query.z = resolution * std::round(query.z / resolution);
      queries.push_back(query);
    }
    ostrel::Point far;
    far.x = 1e6f;
    queries.push_back(far);

    std::vector<ostrel::CentroidCubes::Candidate> found;
    std::vector<pcl::VoxelGridCovariance<ostrel::Point>::LeafConstPtr> leaves;
    std::vector<float> distances;
    std::size_t neighbours = 0;
    for (const ostrel::Point& query : queries)
    {
      cubes.FindNear(query, found);
      grid.radiusSearch(query, resolution, leaves, distances);
      ASSERT_EQ(leaves.size(), found.size());
      for (std::size_t k = 0; k < found.size(); ++k)
      {
        EXPECT_EQ(distances[k], found[k].squared_distance);
        EXPECT_EQ(leaves[k]->centroid[0], found[k].centroid->x);
        EXPECT_EQ(leaves[k]->centroid[1], found[k].centroid->y);
        EXPECT_EQ(leaves[k]->centroid[2], found[k].centroid->z);
      }
      neighbours += found.size();
    }
    EXPECT_GT(neighbours, queries.size());
  }
}

// The occupied cubes rule a query out only where the tree's nearest point is
// beyond the reach by its own float distance: at random points around the
// cloud, at points all but exactly the reach from a point, far off and at a
// NaN; and they do rule out most of those far from every point.
TEST(OccupiedCubes, RuleOutOnlyWhatNoPointIsWithinReachOf)
{
  const ostrel::Cloud::Ptr cloud = SimulatedPair().child_filtered;
  const ostrel::NearestPoints nearest(*cloud);
  struct Case
  {
    double side;
    double reach;
  };
  for (const Case& c : {Case{1.0, 1.0}, Case{1.0, 0.5}, Case{1.0, 0.25}, Case{0.5, 0.5}})
  {
    SCOPED_TRACE("side " + std::to_string(c.side) + ", reach " + std::to_string(c.reach));
    const ostrel::OccupiedCubes occupied(*cloud, c.side);
    std::srand(5);
    const auto random = [] { return std::rand() / float(RAND_MAX) - 0.5f; };
    int far = 0;
    for (int i = 0; i < 6000; ++i)
    {
      ostrel::Point query = (*cloud)[static_cast<std::size_t>(std::rand()) % cloud->size()];
      const Eigen::Vector3f direction = Eigen::Vector3f(random(), random(), random()).normalized();
      if (i % 2 == 0)  // the reach from a point, a few float steps either way
        query.getVector3fMap() += direction * static_cast<float>(c.reach) * (1.0f + (i % 3 - 1) * 1e-7f);
      else
        query.getVector3fMap() += direction * 40.0f * std::abs(random());
      float squared = 0.0f;
      ASSERT_TRUE(nearest.NearestSquaredDistance(query, squared));
      const bool ruled_out = !occupied.MayHoldWithin(query, c.reach);
      if (squared <= c.reach * c.reach)
      {
        ASSERT_FALSE(ruled_out) << query << " is " << std::sqrt(squared) << " m from the nearest point";
      }
      // Beyond every cube the box around the reach touches, nothing can hold it.
      if (std::sqrt(squared) > std::sqrt(3.0) * (c.reach + c.side) + 0.01)
      {
        ASSERT_TRUE(ruled_out) << query << " is " << std::sqrt(squared) << " m from the nearest point";
        ++far;
      }
    }
    EXPECT_GT(far, 500);
    ostrel::Point off;
    off.x = 1e6f;
    EXPECT_FALSE(occupied.MayHoldWithin(off, c.reach));
    off.x = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(occupied.MayHoldWithin(off, c.reach));
  }
  const ostrel::OccupiedCubes nothing(ostrel::Cloud(), 1.0);
  EXPECT_FALSE(nothing.MayHoldWithin(ostrel::Point(), 1.0));
}

// A query that moves a step at a time gets the k-d tree's own nearest point,
// index and squared distance to the bit, whether it is read off what the last
// step kept or searched again: steps of a millimetre (mostly read off), jumps
// of a metre (the kept point must not be taken), queries midway between two
// points and at a point with an exact copy beside it (ties, always searched).
TEST(NearestPoints, TrackedQueriesFindWhatTheTreeFinds)
{
  ostrel::Cloud::Ptr cloud(new ostrel::Cloud(*SimulatedPair().parent));
  const std::size_t originals = cloud->size();
  for (std::size_t i = 0; i < originals; i += 97)
    cloud->push_back((*cloud)[i]);  // exact copies
  ostrel::Point missing;
  missing.x = std::numeric_limits<float>::quiet_NaN();
  cloud->push_back(missing);  // left out by both
  pcl::KdTreeFLANN<ostrel::Point> tree;
  tree.setInputCloud(cloud);
  const ostrel::NearestPoints nearest(*cloud);

  struct Walk
  {
    const char* name;
    float step;        // metres per query
    bool between_two;  // start midway between two points
    bool at_a_copy;    // start at a point that has an exact copy
  };
  const Walk walks[] = {
      {"millimetre steps", 0.001f, false, false},
      {"metre jumps", 1.0f, false, false},
      {"midway between two points", 0.0f, true, false},
      {"at a copied point", 0.0002f, false, true},
  };
  std::srand(11);
  const auto random = [] { return std::rand() / float(RAND_MAX) - 0.5f; };
  for (const Walk& walk : walks)
  {
    SCOPED_TRACE(walk.name);
    int moved_off = 0;  // a step whose nearest is another point than the last step's
    int kept = 0;       // steps after which an answer is kept for the next
    int tied = 0;
    for (int start = 0; start < 200; ++start)
    {
      const std::size_t at =
          walk.at_a_copy ? 97 * static_cast<std::size_t>(start) : static_cast<std::size_t>(std::rand()) % originals;
      ostrel::Point query = (*cloud)[at];
      if (walk.between_two)
      {
        const ostrel::Point& other = (*cloud)[(at + 1) % originals];
        query.getVector3fMap() = 0.5f * (query.getVector3fMap() + other.getVector3fMap());
      }
      else if (!walk.at_a_copy)
        query.getVector3fMap() += Eigen::Vector3f(random(), random(), random()) * 0.05f;
      ostrel::NearestPoints::Track track;
      int last = -1;
      for (int step = 0; step < 30; ++step)
      {
        int index = -1;
        float squared = -1.0f;
        ASSERT_TRUE(nearest.NearestTracked(query, track, index, squared));
        std::vector<int> indices;
        std::vector<float> squares;
        ASSERT_EQ(1, tree.nearestKSearch(query, 1, indices, squares));
        ASSERT_EQ(indices[0], index) << "step " << step;
        ASSERT_EQ(0, std::memcmp(&squares[0], &squared, sizeof squared)) << "step " << step;
        moved_off += last >= 0 && index != last;
        last = index;
        kept += track.slot >= 0;
        tied += track.slot == ostrel::NearestPoints::Track::kNearlyTied;
        query.getVector3fMap() += Eigen::Vector3f(random(), random(), random()).normalized() * walk.step;
      }
    }
    if (walk.step >= 1.0f)
    {
      EXPECT_GT(moved_off, 1000);
    }
    if (walk.step > 0.0f && walk.step < 0.01f && !walk.at_a_copy)
    {
      EXPECT_GT(kept, 5000);
    }
    if (walk.between_two || walk.at_a_copy)
    {
      EXPECT_GT(tied, 1000);
    }
  }
}
}  // namespace
