// Pairing by stamp: the front-end layer's own pairing against message_filters'
// approximate-time synchroniser, which the ROS 1 node runs, on the same streams.
// Both must release the same pairs in the same order, each as soon as the other
// does (on the same cloud: a live pair must not wait longer), whatever the drivers do.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <message_filters/sync_policies/approximate_time.h>
#include <message_filters/synchronizer.h>
#include <ros/time.h>
#include <sensor_msgs/PointCloud2.h>
#include <boost/bind/bind.hpp>

#include "ostrel/frontend/cloud_pairing.h"
#include "ostrel/ros1_cloud_pairing.h"

namespace
{
// One cloud as it arrives: its topic (0 parent, 1 child) and stamp; `id` is its place in the stream.
struct Arrival
{
  int topic;
  std::int64_t stamp_ns;
  int id;
};
typedef std::vector<Arrival> Stream;
// Each released pair, in release order: the ids of its clouds, and how many clouds had arrived when it came.
typedef std::vector<std::tuple<int, int, std::size_t>> Pairs;

// What a pair of drivers does; every field has the value of two tidy 10 Hz drivers.
struct Drivers
{
  const char* what;
  double period_s[2] = {0.1, 0.1};
  double child_phase_s = 0.03;   // the child's sweeps start this much later
  double jitter_s = 0.0;         // of each stamp, uniform in +-
  double latency_s = 0.0;        // the most a cloud may arrive after its stamp (arrival order)
  double drop = 0.0;             // the share of clouds lost
  double silence_from_s = -1.0;  // the child topic falls silent from ... (negative: never)
  double silence_to_s = -1.0;    // ... to, when the driver comes back
  double jump_back_at_s = -1.0;  // both clocks start over (a bag played again) at this time
  double seconds = 30.0;
};

const Drivers kDrivers[] = {
    {"tidy"},
    {"in phase", {0.1, 0.1}, 0.0},
    {"jitter 5 ms", {0.1, 0.1}, 0.03, 0.005},
    {"jitter 40 ms", {0.1, 0.1}, 0.05, 0.04},
    {"late arrivals", {0.1, 0.1}, 0.02, 0.01, 0.25},
    {"drops 10 %", {0.1, 0.1}, 0.03, 0.004, 0.0, 0.1},
    {"drops 40 %", {0.1, 0.1}, 0.03, 0.004, 0.05, 0.4},
    {"child at 20 Hz", {0.1, 0.05}, 0.01, 0.003},
    {"child at 9.7 Hz", {0.1, 1 / 9.7}, 0.0, 0.002, 0.05},
    {"parent at 5 Hz, drops", {0.2, 0.1}, 0.04, 0.01, 0.1, 0.2},
    {"child silent 3 s", {0.1, 0.1}, 0.03, 0.003, 0.0, 0.0, 10.0, 13.0},
    {"child silent 15 s", {0.1, 0.1}, 0.03, 0.003, 0.0, 0.05, 5.0, 20.0},
    {"clocks 0.45 s apart", {0.1, 0.1}, 0.45, 0.01},
    {"bag played twice", {0.1, 0.1}, 0.03, 0.005, 0.05, 0.05, -1.0, -1.0, 15.0},
};

Stream Record(const Drivers& drivers, unsigned seed)
{
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Timed
  {
    double arrival;
    Arrival cloud;
  };
  std::vector<Timed> clouds;
  int id = 0;
  for (int topic = 0; topic < 2; ++topic)
  {
    const double phase = topic == 1 ? drivers.child_phase_s : 0.0;
    for (double t = phase; t < drivers.seconds; t += drivers.period_s[topic])
    {
      const bool silent = topic == 1 && t >= drivers.silence_from_s && t < drivers.silence_to_s;
      const double jitter = drivers.jitter_s * (2 * unit(random) - 1);
      const double arrival = t + drivers.latency_s * unit(random);
      if (silent || unit(random) < drivers.drop)
        continue;
      // A bag played again: the same stamps once more, arriving after the first play.
      const bool replay = drivers.jump_back_at_s >= 0 && t >= drivers.jump_back_at_s;
      const double stamp = 1700000000.0 + (replay ? t - drivers.jump_back_at_s : t) + jitter;
      clouds.push_back({arrival, {topic, static_cast<std::int64_t>(std::llround(stamp * 1e9)), id++}});
    }
  }
  std::stable_sort(clouds.begin(), clouds.end(), [](const Timed& a, const Timed& b) { return a.arrival < b.arrival; });
  Stream stream;
  for (const Timed& timed : clouds)
    stream.push_back(timed.cloud);
  return stream;
}

// The ids ride in the frame names, which no pairing reads.
Pairs PairWithTheLayer(const Stream& stream, std::uint32_t queue_size, bool finish = false)
{
  Pairs pairs;
  std::size_t arrived = 0;
  ostrel::CloudPairing pairing(
      [&](const ostrel::CloudPairing::CloudMsg& parent, const ostrel::CloudPairing::CloudMsg& child) {
        pairs.emplace_back(std::stoi(parent->frame_id), std::stoi(child->frame_id), arrived);
      },
      nullptr, queue_size);
  for (const Arrival& cloud : stream)
  {
    std::shared_ptr<ostrel::CloudMessage> msg(new ostrel::CloudMessage);
    msg->stamp_ns = cloud.stamp_ns;
    msg->frame_id = std::to_string(cloud.id);
    ++arrived;
    pairing.Add(cloud.topic, msg);
  }
  if (finish)
    pairing.Finish();
  return pairs;
}

sensor_msgs::PointCloud2::Ptr Ros1Message(const Arrival& cloud)
{
  sensor_msgs::PointCloud2::Ptr msg(new sensor_msgs::PointCloud2);
  msg->header.stamp.fromNSec(static_cast<std::uint64_t>(cloud.stamp_ns));
  msg->header.frame_id = std::to_string(cloud.id);
  return msg;
}

typedef message_filters::sync_policies::ApproximateTime<sensor_msgs::PointCloud2, sensor_msgs::PointCloud2> Policy;

struct Collector
{
  Pairs pairs;
  std::size_t arrived = 0;
  void Take(const sensor_msgs::PointCloud2::ConstPtr& parent, const sensor_msgs::PointCloud2::ConstPtr& child)
  {
    pairs.emplace_back(std::stoi(parent->header.frame_id), std::stoi(child->header.frame_id), arrived);
  }
};

// message_filters' synchroniser itself, with no restart: for streams whose stamps only go forward.
// `end_stamp_ns`, when positive, is fed to both topics at the end, as far past as the layer's Finish.
Pairs PairWithMessageFilters(const Stream& stream, std::uint32_t queue_size, std::int64_t end_stamp_ns = 0)
{
  Collector collector;
  message_filters::Synchronizer<Policy> synchronizer{Policy(queue_size)};
  synchronizer.registerCallback(
      boost::bind(&Collector::Take, &collector, boost::placeholders::_1, boost::placeholders::_2));
  for (const Arrival& cloud : stream)
  {
    ++collector.arrived;
    if (cloud.topic == 0)
      synchronizer.add<0>(Ros1Message(cloud));
    else
      synchronizer.add<1>(Ros1Message(cloud));
  }
  if (end_stamp_ns > 0)
  {
    synchronizer.add<0>(Ros1Message({0, end_stamp_ns, -1}));
    synchronizer.add<1>(Ros1Message({1, end_stamp_ns, -1}));
  }
  Pairs pairs;
  for (const auto& pair : collector.pairs)
    if (std::get<0>(pair) >= 0 && std::get<1>(pair) >= 0)
      pairs.push_back(pair);
  return pairs;
}

// The ROS 1 node's pairing: message_filters, started over as the layer starts over.
Pairs PairAsTheNode(const Stream& stream)
{
  Pairs pairs;
  std::size_t arrived = 0;
  ostrel::Ros1CloudPairing pairing(
      [&](const sensor_msgs::PointCloud2::ConstPtr& parent, const sensor_msgs::PointCloud2::ConstPtr& child) {
        pairs.emplace_back(std::stoi(parent->header.frame_id), std::stoi(child->header.frame_id), arrived);
      });
  for (const Arrival& cloud : stream)
  {
    ++arrived;
    pairing.Add(cloud.topic, Ros1Message(cloud));
  }
  return pairs;
}

bool GoesBack(const Stream& stream)
{
  std::int64_t newest[2] = {0, 0};  // every stream starts in 2023
  for (const Arrival& cloud : stream)
  {
    if (cloud.stamp_ns < newest[cloud.topic] - 1000000000)
      return true;
    newest[cloud.topic] = std::max(newest[cloud.topic], cloud.stamp_ns);
  }
  return false;
}

class PairingMatchesMessageFilters : public ::testing::TestWithParam<Drivers>
{
protected:
  static void SetUpTestSuite() { ros::Time::init(); }  // the synchroniser stamps each event's receipt
};

TEST_P(PairingMatchesMessageFilters, SamePairsInTheSameOrder)
{
  const Drivers& drivers = GetParam();
  for (unsigned seed = 1; seed <= 8; ++seed)
  {
    const Stream stream = Record(drivers, seed);
    const Pairs layer = PairWithTheLayer(stream, ostrel::kPairingQueueSize);
    ASSERT_GT(layer.size(), 20u) << drivers.what << ", seed " << seed;
    EXPECT_EQ(layer, PairAsTheNode(stream)) << drivers.what << ", seed " << seed;
    if (GoesBack(stream))
      continue;  // message_filters alone would stall there: the node starts it over, as the layer does
    // Both queue sizes: the node's, and the one of a synchroniser that holds a second of clouds.
    for (const std::uint32_t queue_size : {ostrel::kPairingQueueSize, 10u})
    {
      EXPECT_EQ(PairWithTheLayer(stream, queue_size), PairWithMessageFilters(stream, queue_size))
          << drivers.what << ", seed " << seed << ", queue " << queue_size;
    }
    // The end of a recording releases what waits, as message_filters does for clouds far later on both topics.
    std::int64_t newest = 0;
    for (const Arrival& cloud : stream)
      newest = std::max(newest, cloud.stamp_ns);
    const Pairs finished = PairWithTheLayer(stream, ostrel::kPairingQueueSize, true);
    EXPECT_EQ(finished, PairWithMessageFilters(stream, ostrel::kPairingQueueSize, newest + 1000000000000))
        << drivers.what << ", seed " << seed;
    EXPECT_GE(finished.size(), layer.size()) << drivers.what << ", seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, PairingMatchesMessageFilters, ::testing::ValuesIn(kDrivers),
                         [](const ::testing::TestParamInfo<Drivers>& info) {
                           std::string name = info.param.what;
                           for (char& c : name)
                             c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// A pairing that keeps its pairs by the ids in the frame names, and every line it says.
struct SayingPairing
{
  explicit SayingPairing(std::size_t max_waiting_bytes = std::size_t{ostrel::kDefaultMaxWaitingMb} << 20)
    : pairing(
          [this](const ostrel::CloudPairing::CloudMsg& parent, const ostrel::CloudPairing::CloudMsg& child) {
            pairs.emplace_back(std::stoi(parent->frame_id), std::stoi(child->frame_id), 0);
          },
          [this](const ostrel::UserLines& lines) {
            for (const ostrel::UserLine& line : lines)
              said.push_back(line.text);
          },
          ostrel::kPairingQueueSize, max_waiting_bytes)
  {
  }
  std::vector<std::string> said;
  Pairs pairs;
  ostrel::CloudPairing pairing;
};

// Stamps with ties and a step back: the pairs follow the same rules, and a restart is said once with its numbers.
TEST(CloudPairing, RestartIsSaidAndPairingGoesOnFromTheNewCloud)
{
  SayingPairing saying;
  int id = 0;
  const auto add = [&](int topic, double stamp) {
    std::shared_ptr<ostrel::CloudMessage> msg(new ostrel::CloudMessage);
    msg->stamp_ns = std::llround(stamp * 1e9);
    msg->frame_id = std::to_string(id++);
    saying.pairing.Add(topic, msg);
  };
  for (int i = 0; i < 5; ++i)
  {
    add(0, 100.0 + 0.1 * i);
    add(1, 100.0 + 0.1 * i);  // ties: the same stamp on both topics
  }
  add(0, 50.0);
  add(1, 50.02);
  add(0, 50.1);
  add(1, 50.12);
  saying.pairing.Finish();
  // A tie is released at once; after the step back nothing of the first play is paired with the second.
  EXPECT_EQ(saying.pairs, (Pairs{{0, 1, 0}, {2, 3, 0}, {4, 5, 0}, {6, 7, 0}, {8, 9, 0}, {10, 11, 0}, {12, 13, 0}}));
  EXPECT_EQ(saying.said, std::vector<std::string>{"parent cloud stamps jumped back by 50.400 s (from 100.400000 "
                                                  "to 50.000000): was a bag or the clock restarted? Pairing starts "
                                                  "over from this cloud."});
}

// One topic silent: the other's clouds wait until they pass the bound in bytes, are let go (said once until a pair
// forms), and pairing goes on when the partner comes. The clouds the caller still holds count as waiting too.
TEST(CloudPairing, CloudsWaitingForASilentPartnerAreBoundedInBytes)
{
  SayingPairing saying(3 << 20);
  int id = 0;
  std::vector<std::weak_ptr<ostrel::CloudMessage>> parents;
  const auto add = [&](int topic, double stamp) {
    std::shared_ptr<ostrel::CloudMessage> msg(new ostrel::CloudMessage);
    msg->stamp_ns = std::llround(stamp * 1e9);
    msg->frame_id = std::to_string(id++);
    msg->data.resize(1 << 20);
    if (topic == 0)
      parents.push_back(msg);
    saying.pairing.Add(topic, msg);
  };
  for (int i = 0; i < 10; ++i)
    add(0, 100.0 + 0.1 * i);
  // The fourth cloud passed 3 MB and all four went, then the eighth: never more than three held.
  EXPECT_EQ(std::count_if(parents.begin(), parents.end(), [](const auto& cloud) { return !cloud.expired(); }), 2);
  EXPECT_EQ(saying.said, std::vector<std::string>{"The clouds waiting to be paired hold 4 MB (4 parent, 0 child "
                                                  "clouds), more than max_waiting_mb 3: they are dropped and pairing "
                                                  "starts over. Is one topic silent, or are its stamps far from the "
                                                  "other's?"});
  for (int i = 10; i < 13; ++i)
  {
    add(1, 100.0 + 0.1 * i);
    add(0, 100.0 + 0.1 * i + 0.01);
  }
  saying.pairing.Finish();
  EXPECT_FALSE(saying.pairs.empty());
  EXPECT_EQ(saying.said.size(), 1u);
}
}  // namespace
