// ostrel_calibrate's time left: the progress line on a clock the test sets, the estimate of
// the refinement and verdict at the mean beside what they took on real pairs, and the one
// line of a rig whose children go side by side.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/core/registration/registration.h"
#include "progress.h"
#include "stage_cost.h"

namespace
{
using ostrel_calibrate::LaterWork;
using ostrel_calibrate::MatchingCost;
using ostrel_calibrate::MeanStageSeconds;
using ostrel_calibrate::MeanStageWork;
using ostrel_calibrate::Progress;

constexpr int kPairs = 101;

// A run as the progress sees it: how long each stage takes.
struct FakeRun
{
  const char* name;
  double first_pair;  // s, the search included
  double per_pair;    // s, each registered pair after it
  double mean_stage;  // s, the refinement and verdict at the mean, as estimated and as taken
  LaterWork later;
  double edge_seconds = 0.0;  // s, one edge between the children on one thread, as estimated and as taken
};

// What the line says at each pair it is written, on a clock that advances as `run` goes.
struct Said
{
  int pair;
  double elapsed;
  double remaining;
};

std::vector<Said> LinesOf(const FakeRun& run)
{
  double now = 0.0;
  std::ostringstream out;
  Progress progress(out, false, kPairs, [&now] { return now; });
  progress.set_later_work(run.later);
  progress.set_mean_stage_seconds(run.mean_stage);
  progress.set_edge_seconds(run.edge_seconds);
  for (int pair = 1; pair <= kPairs; ++pair)
  {
    now += pair == 1 ? run.first_pair : pair == kPairs ? run.mean_stage : run.per_pair;
    progress.PairDone(pair);
  }
  std::vector<Said> said;
  const std::regex line(R"(pair (\d+) of 101, (\d+\.\d) s elapsed, about (\d+(\.\d)?) s remaining)");
  std::istringstream lines(out.str());
  for (std::string text; std::getline(lines, text);)
  {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(text, match, line)) << text;
    if (!match.empty())
      said.push_back({std::stoi(match[1]), std::stod(match[2]), std::stod(match[3])});
  }
  return said;
}

// What is really left after `pair` pairs of `run`, the later work at the run's own pace.
double TrulyLeft(const FakeRun& run, int pair)
{
  const double schedule = run.first_pair + (kPairs - 2) * run.per_pair + run.mean_stage;
  const double own = pair < kPairs ? (kPairs - 1 - pair) * run.per_pair + run.mean_stage : 0.0;
  // The edges side by side, in rounds of one a thread (fewer edges than threads do not occur here).
  const int rounds = (run.later.edges + run.later.edge_threads - 1) / run.later.edge_threads;
  const double edges_left = rounds * run.edge_seconds;
  return own + edges_left + run.later.schedules * schedule;
}

TEST(ProgressLine, TimeLeftCountsTheMeanStageAndTheWorkAfterThisSchedule)
{
  const FakeRun runs[] = {
      // A real pair on four threads: the refinement and verdict take 40 registered pairs' time.
      {"real pair, 4 threads", 0.07, 0.008, 0.33, {}},
      // The same with the search on one thread: the first pair is most of the wait before the mean.
      {"real pair searched, 1 thread", 0.8, 0.022, 0.27, {}},
      {"a corner of the car", 0.9, 0.015, 0.12, {}},
      // A rig's first child, with a round of children after it and the edges between them.
      {"rig's first child", 0.6, 0.01, 0.2, {1, 6, 1}, 1.8},
      // The simulated car's four corners on four threads: six edges after them, four at a time.
      {"rig's first child, 4 threads", 0.4, 0.006, 0.1, {0, 6, 4}, 1.8},
      {"rig's last child, 2 threads", 0.4, 0.01, 0.1, {0, 6, 2}, 1.8},
  };
  for (const FakeRun& run : runs)
  {
    SCOPED_TRACE(run.name);
    const std::vector<Said> said = LinesOf(run);
    ASSERT_EQ(said.back().pair, kPairs);
    for (const Said& line : said)
    {
      SCOPED_TRACE("pair " + std::to_string(line.pair));
      // The line keeps a tenth of a second below ten seconds: that much is rounding.
      EXPECT_NEAR(line.remaining, TrulyLeft(run, line.pair), line.remaining < 10.0 ? 0.05 + 1e-9 : 0.5 + 1e-9);
    }
  }
}

TEST(ProgressLine, AnEstimateThatLeavesOutTheMeanStageIsShortOfTheTimeLeft)
{
  // The refinement and verdict left out: at pair 91 only the nine registrations are counted.
  FakeRun run{"mean stage not counted", 0.07, 0.008, 0.0, {}};
  std::vector<Said> said = LinesOf(run);
  run.mean_stage = 0.33;
  const Said& line_91 = said[said.size() - 2];
  ASSERT_EQ(line_91.pair, 91);
  EXPECT_LT(line_91.remaining, 0.3 * TrulyLeft(run, 91));
}

MatchingCost Cost(double query_ns, double tree_point_ns)
{
  return {tree_point_ns * 1e-9, query_ns * 1e-9};
}

// The real pairs of a roof and a side LiDAR (92 677 and 89 883 parent points, 6611 to 7207 child points
// thinned), what the probe measured and what the refinement and verdict took, on a loaded machine.
struct MeasuredStage
{
  std::size_t parent, child;
  int threads;
  bool searched;
  double query_ns, tree_point_ns;
  double seconds;
};

TEST(MeanStage, TheEstimateIsWithinThirtyPercentOfTheRealPairs)
{
  const MeasuredStage measured[] = {
      {92677, 6611, 1, false, 958, 152, 0.355},  {92677, 6611, 1, true, 942, 152, 0.272},
      {92677, 6611, 4, false, 972, 152, 0.314},  {92677, 6611, 4, true, 956, 154, 0.258},
      {92677, 6630, 1, false, 1010, 153, 0.376}, {92677, 6630, 4, true, 1072, 154, 0.262},
      {89883, 7207, 1, false, 1022, 155, 0.412}, {89883, 7207, 4, true, 974, 155, 0.326},
      {89883, 6830, 1, false, 1048, 157, 0.466}, {89883, 6830, 1, true, 1073, 156, 0.352},
      {89883, 6830, 4, false, 1075, 157, 0.403}, {89883, 6830, 4, true, 1089, 162, 0.312},
  };
  for (const MeasuredStage& stage : measured)
  {
    MeanStageWork work;
    work.refined = {{stage.parent, stage.child}};
    work.judged_parent_points = stage.parent;
    work.judged_child_points = stage.child;
    work.scorer_built = stage.searched;
    work.threads = stage.threads;
    const double estimate = MeanStageSeconds(work, Cost(stage.query_ns, stage.tree_point_ns));
    EXPECT_NEAR(estimate, stage.seconds, 0.3 * stage.seconds)
        << stage.parent << " parent points, " << stage.threads << " threads, searched " << stage.searched;
  }
}

TEST(MeanStage, EachPartGrowsWithWhatItWorksThrough)
{
  MeanStageWork one;
  one.refined = {{90000, 7000}};
  one.judged_parent_points = 90000;
  one.judged_child_points = 7000;
  const MatchingCost cost = Cost(1000, 150);
  const double base = MeanStageSeconds(one, cost);
  ASSERT_GT(base, 0.0);

  MeanStageWork two_scenes = one;
  two_scenes.refined.push_back({90000, 7000});
  MeanStageWork driving = one;  // nothing refined
  driving.refined.clear();
  const double refinement = base - MeanStageSeconds(driving, cost);
  EXPECT_GT(refinement, 0.0);
  EXPECT_NEAR(MeanStageSeconds(two_scenes, cost), base + refinement, 1e-12);

  MeanStageWork searched = one;
  searched.scorer_built = true;
  EXPECT_LT(MeanStageSeconds(searched, cost), base);
  MeanStageWork threaded = one;
  threaded.threads = 4;
  EXPECT_LT(MeanStageSeconds(threaded, cost), base);
  // A slower machine, or a busier one as the run starts, takes as much longer.
  EXPECT_NEAR(MeanStageSeconds(one, Cost(2000, 300)), 2.0 * base, 1e-12);
}

TEST(EdgeStage, GrowsWithBothChildrenAndEachSceneTheyShare)
{
  const MatchingCost cost = Cost(1000, 150);
  const double one = ostrel_calibrate::EdgeSeconds({{10000, 10000}}, cost);
  ASSERT_GT(one, 0.0);
  EXPECT_GT(ostrel_calibrate::EdgeSeconds({{10000, 20000}}, cost), one);
  EXPECT_NEAR(ostrel_calibrate::EdgeSeconds({{10000, 10000}, {10000, 10000}}, cost), 2.0 * one, 1e-12);
  EXPECT_NEAR(ostrel_calibrate::EdgeSeconds({{10000, 10000}}, Cost(2000, 300)), 2.0 * one, 1e-12);
  EXPECT_EQ(ostrel_calibrate::EdgeSeconds({}, cost), 0.0);
}

TEST(EdgeStage, EdgesSideBySideShareTheThreadsAndEachEdgeItsTwoWays)
{
  struct Case
  {
    int edges;
    int threads;
    double wall;  // in one edge's time on one thread
  };
  const Case cases[] = {
      // The simulated car's six edges took 0.37 s on one thread, 0.19 s on two and 0.11 s on four.
      {6, 1, 6.0},  {6, 2, 3.0},  {6, 4, 2.0}, {6, 5, 2.0}, {6, 6, 1.0}, {6, 11, 1.0},
      {6, 12, 0.5}, {6, 64, 0.5}, {1, 1, 1.0}, {1, 2, 0.5}, {3, 0, 3.0}, {0, 4, 0.0},
  };
  for (const Case& each : cases)
    EXPECT_NEAR(ostrel_calibrate::EdgesWallSeconds(each.edges, 2.0, each.threads), 2.0 * each.wall, 1e-12)
        << each.edges << " edges on " << each.threads << " threads";
}

// A floor and a wall of points 5 cm apart, and a child of the same surfaces.
ostrel::Cloud::Ptr Surfaces(double step)
{
  ostrel::Cloud::Ptr cloud(new ostrel::Cloud);
  for (double a = -5.0; a <= 5.0; a += step)
    for (double b = 0.0; b <= 5.0; b += step)
    {
      ostrel::Point floor;
      floor.x = static_cast<float>(a);
      floor.y = static_cast<float>(b);
      floor.z = 0.0f;
      cloud->push_back(floor);
      ostrel::Point wall;
      wall.x = static_cast<float>(a);
      wall.y = 5.0f;
      wall.z = static_cast<float>(b);
      cloud->push_back(wall);
    }
  return cloud;
}

TEST(MatchingProbe, MeasuresBothStepsAndCountsTheJudgedPoints)
{
  const ostrel::Cloud::Ptr parent = Surfaces(0.05);
  const ostrel::Cloud::Ptr child = Surfaces(0.03);
  std::size_t judged = 0;
  const MatchingCost cost = ostrel_calibrate::ProbeMatching(*parent, *child, Eigen::Matrix4f::Identity(), 0.1, &judged);
  EXPECT_GT(cost.seconds_per_tree_point, 0.0);
  EXPECT_GT(cost.seconds_per_query, 0.0);
  EXPECT_TRUE(std::isfinite(cost.seconds_per_tree_point) && std::isfinite(cost.seconds_per_query));
  ostrel::Cloud thinned;
  ostrel::DownsampleCloud(child, thinned, 0.1);
  EXPECT_EQ(judged, thinned.size());
}

TEST(MatchingProbe, NothingToMatchCostsNothing)
{
  const ostrel::Cloud::Ptr parent = Surfaces(0.05);
  const ostrel::Cloud empty;
  std::size_t judged = 1;
  const MatchingCost cost = ostrel_calibrate::ProbeMatching(*parent, empty, Eigen::Matrix4f::Identity(), 0.1, &judged);
  EXPECT_EQ(judged, 0u);
  EXPECT_EQ(cost.seconds_per_query, 0.0);
  MeanStageWork work;
  work.refined = {{parent->size(), 0}};
  EXPECT_EQ(MeanStageSeconds(work, cost), 0.0);
}
}  // namespace

namespace
{
using ostrel_calibrate::RigProgress;

std::vector<std::string> LinesIn(const std::ostringstream& out)
{
  std::vector<std::string> lines;
  std::istringstream text(out.str());
  for (std::string line; std::getline(text, line);)
    lines.push_back(line);
  return lines;
}

TEST(RigProgressLine, TheFirstChildNotYetDoneWritesOneLineForTheRig)
{
  double now = 0.0;
  const Progress::TimeSource clock = [&now] { return now; };
  std::ostringstream rig_out, first_out, second_out;
  std::mutex output_lock;
  RigProgress rig(rig_out, false, 2, kPairs, output_lock, clock);
  std::optional<Progress> first;
  first.emplace(first_out, false, kPairs, clock);
  first->JoinRig(rig, 0);
  Progress second(second_out, false, kPairs, clock);
  second.JoinRig(rig, 1);
  // The second child runs ahead while the first searches: the line waits for the first.
  for (int pair = 1; pair <= 50; ++pair)
  {
    now += 0.01;
    second.PairDone(pair);
  }
  EXPECT_EQ(rig_out.str(), "");
  for (int pair = 1; pair <= kPairs; ++pair)
  {
    now += 0.01;
    first->PairDone(pair);
  }
  first.reset();  // the first child is done: the second goes on alone, and writes the rig's line
  for (int pair = 51; pair <= kPairs; ++pair)
  {
    now += 0.01;
    second.PairDone(pair);
  }
  // The first child's own lines gave way to the rig's; the second's are as they are alone.
  EXPECT_EQ(first_out.str(), "");
  const std::vector<std::string> own = LinesIn(second_out);
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own.back().rfind("pair 101 of 101, ", 0), 0u) << own.back();
  const std::vector<std::string> lines = LinesIn(rig_out);
  const std::regex line(R"(pair (\d+) of 202, \d+\.\d s elapsed, about \d+(\.\d)? s remaining)");
  int last = 0;
  for (const std::string& text : lines)
  {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    EXPECT_GT(std::stoi(match[1]), last) << text;
    last = std::stoi(match[1]);
  }
  EXPECT_EQ(last, 2 * kPairs);
  EXPECT_GE(lines.size(), 8u);
}

// Three children of ten pairs on a clock the test sets, the first two begun.
class ThreeChildren : public ::testing::Test
{
protected:
  ThreeChildren()
  {
    rig.ChildStarted(0);
    rig.ChildStarted(1);
  }

  double now = 0.0;
  std::ostringstream out;
  std::mutex output_lock;
  RigProgress rig{out, false, 3, 10, output_lock, [this] { return now; }};
};

TEST_F(ThreeChildren, TheTimeLeftIsThatOfTheChildThatEndsLast)
{
  rig.Report(1, 5, 10, 8.0);  // not the first child's: nothing written
  EXPECT_EQ(out.str(), "");
  rig.Report(0, 10, 10, 5.0);
  now = 1.0;  // the second child has come a second nearer its end since it said so
  // A child at its first pair knows only that pair's pace, its search included: its estimate is left out.
  rig.ChildStarted(2);
  rig.Report(2, 1, 10, 90.0);
  rig.Report(0, 10, 10, 0.5);
  EXPECT_EQ(LinesIn(out), (std::vector<std::string>{"pair 15 of 30, 0.0 s elapsed, about 8.0 s remaining",
                                                    "pair 16 of 30, 1.0 s elapsed, about 7.0 s remaining"}));
}

TEST_F(ThreeChildren, ADoneChildsGuessOfTheChildrenAfterItGivesWayOnceEachHasItsOwn)
{
  rig.Report(0, 10, 10, 9.0);  // the first child is done, and counts the third after it and the edges
  rig.ChildDone(0);
  now = 1.0;
  rig.Report(1, 5, 10, 3.0);  // the third has not begun: the first child's guess stands
  rig.ChildStarted(2);
  rig.Report(2, 2, 10, 4.0);
  rig.Report(1, 6, 10, 2.0);  // each child not done has its own estimate now: the third's holds
  EXPECT_EQ(LinesIn(out), (std::vector<std::string>{"pair 10 of 30, 0.0 s elapsed, about 9.0 s remaining",
                                                    "pair 15 of 30, 1.0 s elapsed, about 8.0 s remaining",
                                                    "pair 18 of 30, 1.0 s elapsed, about 4.0 s remaining"}));
}
}  // namespace
