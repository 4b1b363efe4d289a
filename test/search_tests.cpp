// Calibrations with no initial guess: the mounting search seeds the schedule,
// on simulated rigs drawn over the space it covers and on real pairs, each way
// round where the two sensors' views differ.
// How much runs: OSTREL_HEAVY_TESTS=1 the whole table (about 20 CPU-minutes),
// unset its first rows, every real pair each way round and the narrow pair, 0
// (the sanitizer build) one row and one child to reject.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pcl/io/pcd_io.h>

#include "mountings.h"
#include "ostrel/core/pose.h"
#include "ostrel/core/registration/worker_pool.h"
#include "ostrel/core/schedule/calibration.h"
#include "ostrel/core/search/describe_search.h"
#include "pcl_pair.h"

namespace
{
using ostrel_test::kDeg;
using ostrel_test::kMountings;
using ostrel_test::MountingCase;

enum class Load
{
  kLeast,
  kSome,
  kAll
};
constexpr double kToleranceM = 0.02;
constexpr double kToleranceRad = 0.2 * kDeg;
constexpr double kRequiredShare = 0.95;
// A result this far off is wrong, and the verdict must say so. Between the tolerance
// and this, a result is a near miss of the schedule's own precision, which no
// alignment evidence can tell from the truth.
constexpr double kWrongM = 0.05;
constexpr double kWrongRad = 0.5 * kDeg;

Load TestLoad()
{
  const char* value = std::getenv("OSTREL_HEAVY_TESTS");
  const std::string setting = value == nullptr ? "" : value;
  return setting == "1" ? Load::kAll : setting == "0" ? Load::kLeast : Load::kSome;
}

// How many of `rows` to run at the current load.
int RowsToRun(int rows, int some, int least = 1)
{
  switch (TestLoad())
  {
    case Load::kLeast:
      return std::min(rows, least);
    case Load::kSome:
      return std::min(rows, some);
    case Load::kAll:
      break;
  }
  return rows;
}

int Workers()
{
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

// Runs job(i) for i in [0, jobs) on a few threads: each case is one thread's work.
void InParallel(int jobs, const std::function<void(int)>& job)
{
  ostrel::WorkerPool(Workers()).ForEachItem(jobs, [&](int i, int) { job(i); });
}

typedef std::function<void(int frame, ostrel::Cloud& parent, ostrel::Cloud& child)> FrameSource;

struct ScheduleRun
{
  std::optional<ostrel::SearchResult> search;
  std::optional<ostrel::Verdict> verdict;
  Eigen::Matrix4f result = Eigen::Matrix4f::Identity();
};

// The whole schedule, pairs 0-99 registered and the mean formed at pair 100.
ScheduleRun Calibrate(const FrameSource& frames, const ostrel::Config& config)
{
  ostrel::Calibration calibration(config);
  ScheduleRun run;
  for (int frame = 0; frame <= ostrel::kRegisteredPairs; ++frame)
  {
    ostrel::Cloud::Ptr parent(new ostrel::Cloud);
    ostrel::Cloud::Ptr child(new ostrel::Cloud);
    frames(frame, *parent, *child);
    const ostrel::PairOutcome outcome = calibration.AddPair(parent, child);
    if (outcome.search)
      run.search = outcome.search;
    if (outcome.result)
      run.verdict = outcome.result->verdict;
    // The answer a user is given: the mean refined, once it is formed.
    run.result = outcome.result ? outcome.result->T_parent_child : outcome.estimate_T_parent_child;
  }
  return run;
}

// The cores left to each of `cases` cases that run side by side.
ostrel::Config FromNothing(int cases)
{
  ostrel::Config config;
  config.auto_guess = true;
  config.ndt_threads = config.search_threads = std::max(1, Workers() / std::max(1, cases));
  return config;
}

FrameSource SimulatedFrames(const ostrel_sim::SimulatedRig& rig, std::uint32_t seed)
{
  return [&rig, seed](int frame, ostrel::Cloud& parent, ostrel::Cloud& child) {
    rig.MakeFrame(0.01, seed, static_cast<std::uint32_t>(frame), parent, child);
  };
}

std::string Describe(const MountingCase& c, const ScheduleRun& run, const Eigen::Matrix4f& truth)
{
  std::ostringstream text;
  text << "mounting " << c.x << " " << c.y << " " << c.z << " | " << c.roll_deg << " " << c.pitch_deg << " "
       << c.yaw_deg << " (" << c.child_beams << " beams): ends "
       << 100.0 * ostrel::TranslationBetween(run.result, truth) << " cm, "
       << ostrel::RotationBetween(run.result, truth) / kDeg << " deg off; "
       << (run.search ? ostrel::DescribeSearch(*run.search) : "no search") << "; verdict "
       << (run.verdict && run.verdict->pass ? "PASS" : "FAIL");
  return text.str();
}

TEST(SearchFromNothing, SimulatedMountingsEndOnTheTruthOrFailTheVerdict)
{
  const int cases = RowsToRun(static_cast<int>(std::size(kMountings)), 4);
  std::vector<ScheduleRun> runs(cases);
  InParallel(cases, [&](int i) {
    const ostrel_sim::SimulatedRig rig(
        ostrel_sim::MakeYardScene(), kMountings[i].pose(),
        kMountings[i].child_beams == 64 ? ostrel_sim::DenseChildLidar() : ostrel_sim::kChildLidar);
    runs[i] = Calibrate(SimulatedFrames(rig, 100 + i), FromNothing(cases));
  });
  int hits = 0;
  for (int i = 0; i < cases; ++i)
  {
    const Eigen::Matrix4f truth = ostrel::PoseMatrix(kMountings[i].pose());
    const bool hit = ostrel::TranslationBetween(runs[i].result, truth) <= kToleranceM &&
                     ostrel::RotationBetween(runs[i].result, truth) <= kToleranceRad;
    hits += hit ? 1 : 0;
    const std::string what = Describe(kMountings[i], runs[i], truth);
    std::cout << (hit ? "hit  " : "MISS ") << what << "\n";
    ASSERT_TRUE(runs[i].search.has_value()) << what;
    const bool wrong = ostrel::TranslationBetween(runs[i].result, truth) > kWrongM ||
                       ostrel::RotationBetween(runs[i].result, truth) > kWrongRad;
    EXPECT_TRUE(!wrong || !runs[i].verdict->pass) << "a wrong result that the verdict passes: " << what;
  }
  EXPECT_GE(hits, std::ceil(kRequiredShare * cases)) << hits << " of " << cases << " on the truth";
}

// A child that cannot be placed: points of no scene, and a mounting beyond the plausible room.
TEST(SearchFromNothing, ChildrenThatCannotBePlacedAreRejected)
{
  const ostrel_sim::SimulatedRig far_rig(ostrel_sim::MakeYardScene(), {9.0, -6.0, 0.5, 0.0, 0.0, 2.0},
                                         ostrel_sim::kChildLidar);
  std::vector<FrameSource> sources = {
      [](int frame, ostrel::Cloud& parent, ostrel::Cloud& child) {
        static const ostrel_sim::SimulatedRig rig(ostrel_sim::MakeYardScene(), {}, ostrel_sim::kChildLidar);
        ostrel::Cloud unused;
        rig.MakeFrame(0.01, 3, static_cast<std::uint32_t>(frame), parent, unused);
        std::mt19937 engine(frame);
        std::uniform_real_distribution<float> coordinate(-20.0f, 20.0f);
        for (int i = 0; i < 8000; ++i)
        {
          ostrel::Point point;
          point.x = coordinate(engine);
          point.y = coordinate(engine);
          point.z = coordinate(engine);
          point.intensity = 0.0f;
          child.push_back(point);
        }
      },
      SimulatedFrames(far_rig, 5),
  };
  sources.resize(RowsToRun(static_cast<int>(sources.size()), static_cast<int>(sources.size())));
  std::vector<ScheduleRun> runs(sources.size());
  InParallel(static_cast<int>(sources.size()),
             [&](int i) { runs[i] = Calibrate(sources[i], FromNothing(static_cast<int>(sources.size()))); });
  for (const ScheduleRun& run : runs)
  {
    ASSERT_TRUE(run.search.has_value());
    std::cout << ostrel::DescribeSearch(*run.search) << "\n";
    EXPECT_FALSE(run.search->credible) << ostrel::DescribeSearch(*run.search);
    ASSERT_TRUE(run.verdict.has_value());
    EXPECT_FALSE(run.verdict->pass);
  }
}

// Real pairs: from a zero guess the schedule must end where it ends from the pair's rough guess,
// and pass; swapped, it must end on the inverse and pass too.
bool ReadNumbers(const std::string& path, std::vector<double>& numbers)
{
  std::ifstream in(path);
  for (double value; in >> value;)
    numbers.push_back(value);
  return !numbers.empty();
}

// The folders below `root` that hold a pair, in name order.
std::vector<std::string> RealPairFolders(const std::string& root)
{
  std::vector<std::string> folders;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root, error))
    if (std::filesystem::exists(entry.path() / "parent.pcd") && std::filesystem::exists(entry.path() / "guess.txt"))
      folders.push_back(entry.path().filename().string());
  std::sort(folders.begin(), folders.end());
  return folders;
}

// The swapped pair's result, turned back into the straight pair's frame, must
// be the straight result itself.
void ExpectInverses(const std::string& what, const ScheduleRun& straight, const ScheduleRun& swapped)
{
  const Eigen::Matrix4f turned_back = swapped.result.inverse();
  const double cm = 100.0 * ostrel::TranslationBetween(turned_back, straight.result);
  const double deg = ostrel::RotationBetween(turned_back, straight.result) / kDeg;
  std::cout << what << " swapped: " << cm << " cm, " << deg << " deg from the inverse of the straight result; "
            << (swapped.search ? ostrel::DescribeSearch(*swapped.search) : "no search") << "\n";
  ASSERT_TRUE(swapped.verdict.has_value()) << what;
  EXPECT_TRUE(swapped.verdict->pass) << what << " swapped fails the verdict";
  EXPECT_LE(cm, 0.5) << what;
  EXPECT_LE(deg, 0.05) << what;
}

// Either sensor may be the parent: a narrow front-facing unit and a 360 degree
// one, each way round, with no guess.
TEST(SearchFromNothing, NarrowAndWideLidarsPassEitherWayRound)
{
  if (TestLoad() == Load::kLeast)
    GTEST_SKIP() << "OSTREL_HEAVY_TESTS=0";
  const ostrel::Pose mounting{1.5, 0.0, -0.5, 0.0, 0.1, 0.0};
  const ostrel_sim::SimulatedRig rig(ostrel_sim::MakeYardScene(), mounting, ostrel_sim::kNarrowLidar);
  const FrameSource straight = SimulatedFrames(rig, 11);
  const FrameSource swapped = [&](int frame, ostrel::Cloud& parent, ostrel::Cloud& child) {
    straight(frame, child, parent);
  };
  std::vector<ScheduleRun> runs(2);
  InParallel(2, [&](int i) { runs[i] = Calibrate(i == 0 ? straight : swapped, FromNothing(2)); });
  const Eigen::Matrix4f truth = ostrel::PoseMatrix(mounting);
  std::cout << "narrow child: ends " << 100.0 * ostrel::TranslationBetween(runs[0].result, truth) << " cm, "
            << ostrel::RotationBetween(runs[0].result, truth) / kDeg << " deg off\n";
  ASSERT_TRUE(runs[0].verdict.has_value());
  EXPECT_TRUE(runs[0].verdict->pass);
  EXPECT_LE(ostrel::TranslationBetween(runs[0].result, truth), kToleranceM);
  EXPECT_LE(ostrel::RotationBetween(runs[0].result, truth), kToleranceRad);
  ExpectInverses("narrow parent", runs[0], runs[1]);
}

TEST(SearchFromNothing, RealPairsEndWhereTheRoughGuessEnds)
{
  const std::string root = OSTREL_RIGS_DIR;
  std::vector<std::string> rigs = RealPairFolders(root);
  if (rigs.empty())
    GTEST_SKIP() << "no real pairs in " << root;
  rigs.resize(RowsToRun(static_cast<int>(rigs.size()), static_cast<int>(rigs.size()), 0));
  if (rigs.empty())
    GTEST_SKIP() << "OSTREL_HEAVY_TESTS=0 runs no real pair";
  // Each rig three times: from its rough guess, from nothing, and from nothing
  // the other way round, the side LiDAR as the parent.
  constexpr int kRuns = 3;
  std::vector<ScheduleRun> runs(kRuns * rigs.size());
  InParallel(static_cast<int>(runs.size()), [&](int job) {
    const std::string folder = root + "/" + rigs[job / kRuns] + "/";
    ostrel::Cloud::Ptr parent(new ostrel::Cloud);
    ostrel::Cloud::Ptr child(new ostrel::Cloud);
    std::vector<double> guess;
    if (pcl::io::loadPCDFile(folder + "parent.pcd", *parent) != 0 ||
        pcl::io::loadPCDFile(folder + "child.pcd", *child) != 0 || !ReadNumbers(folder + "guess.txt", guess) ||
        guess.size() != 6)
      return;
    ostrel::Config config = FromNothing(static_cast<int>(runs.size()));
    if (job % kRuns == 0)
    {
      config.auto_guess = false;
      config.initial_guess = {guess[0], guess[1], guess[2], guess[3], guess[4], guess[5]};
    }
    if (job % kRuns == 2)
      std::swap(parent, child);
    runs[job] = Calibrate(
        [&](int, ostrel::Cloud& p, ostrel::Cloud& c) {
          p = *parent;
          c = *child;
        },
        config);
  });
  for (std::size_t r = 0; r < rigs.size(); ++r)
  {
    const ScheduleRun& guessed = runs[kRuns * r];
    const ScheduleRun& searched = runs[kRuns * r + 1];
    ASSERT_TRUE(searched.search.has_value()) << rigs[r] << ": could not be read";
    const double cm = 100.0 * ostrel::TranslationBetween(searched.result, guessed.result);
    const double deg = ostrel::RotationBetween(searched.result, guessed.result) / kDeg;
    std::cout << rigs[r] << ": " << cm << " cm, " << deg << " deg from the rough guess's end; "
              << ostrel::DescribeSearch(*searched.search) << "\n";
    EXPECT_LE(cm, 0.5) << rigs[r];
    EXPECT_LE(deg, 0.05) << rigs[r];
    ASSERT_TRUE(searched.verdict.has_value()) << rigs[r];
    EXPECT_TRUE(searched.verdict->pass) << rigs[r];
    ExpectInverses(rigs[r], searched, runs[kRuns * r + 2]);
  }
}
}  // namespace
