// The Cyclone DDS side of the transport checks, built on the node's own DDS
// modules and its configuration (the shipped one unless CYCLONEDDS_URI is set):
//   clouds TOPIC COUNT TIMEOUT_S          a subscriber with the node's QoS: what arrives, when
//   publish TOPIC POINTS RATE COUNT       clouds of POINTS random points, best effort as a driver sends them
// Every result is one JSON line on standard output, as the Fast DDS peer writes them.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "cloud_sample.h"
#include "dds_config.h"
#include "dds_graph.h"

namespace
{
volatile std::sig_atomic_t g_stop = 0;

std::int64_t NowNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ostrel::CloudMessage RandomCloud(std::size_t points)
{
  ostrel::CloudMessage cloud;
  cloud.frame_id = "lidar_probe";
  cloud.height = 1;
  cloud.width = static_cast<std::uint32_t>(points);
  const char* names[] = {"x", "y", "z", "intensity"};
  for (std::uint32_t i = 0; i < 4; ++i)
    cloud.fields.push_back({names[i], 4 * i, ostrel::CloudField::kFloat32, 1});
  cloud.point_step = 16;
  cloud.row_step = 16 * cloud.width;
  cloud.is_dense = true;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> coordinate(-50.0f, 50.0f);
  std::vector<float> values(points * 4);
  for (float& value : values)
    value = coordinate(random);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
  cloud.data.assign(bytes, bytes + values.size() * sizeof(float));
  return cloud;
}

int Clouds(ostrel_ros2::DdsParticipant& participant, char** args)
{
  const dds_entity_t reader =
      participant.Reader(ostrel_ros2::DdsTopicName(args[0]), ostrel_ros2::kPointCloud2Type, ostrel_ros2::kSensorDataQos);
  const long count = std::atol(args[1]);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::atof(args[2]));
  const dds_entity_t waitset = dds_create_waitset(participant.handle());
  dds_waitset_attach(waitset, dds_create_readcondition(reader, DDS_ANY_STATE), 0);
  long received = 0;
  while (received < count && !g_stop && std::chrono::steady_clock::now() < end)
  {
    dds_waitset_wait(waitset, nullptr, 0, DDS_MSECS(100));
    for (const ostrel::CloudMessage::ConstPtr& cloud : ostrel_ros2::TakeClouds(reader))
    {
      std::printf("{\"stamp_ns\": %lld, \"received_ns\": %lld, \"width\": %u, \"bytes\": %zu}\n",
                  static_cast<long long>(cloud->stamp_ns), static_cast<long long>(NowNs()), cloud->width,
                  cloud->data.size());
      ++received;
    }
  }
  std::printf("{\"received\": %ld}\n", received);
  return received >= count ? 0 : 3;
}

int Publish(ostrel_ros2::DdsParticipant& participant, char** args)
{
  const dds_entity_t writer =
      participant.Writer(ostrel_ros2::DdsTopicName(args[0]), ostrel_ros2::kPointCloud2Type, ostrel_ros2::kSensorDataQos);
  ostrel::CloudMessage cloud = RandomCloud(std::strtoul(args[1], nullptr, 10));
  const double rate = std::atof(args[2]);
  const long count = std::atol(args[3]);
  // Wait for the subscriber, as the peer does, so that no cloud goes out before anyone listens.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  dds_publication_matched_status_t matched{};
  while (!g_stop && matched.current_count == 0 && std::chrono::steady_clock::now() < give_up)
  {
    dds_get_publication_matched_status(writer, &matched);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (matched.current_count == 0)
  {
    std::printf("{\"error\": \"no subscriber matched\"}\n");
    return 3;
  }
  auto next = std::chrono::steady_clock::now();
  long sent = 0;
  for (; !g_stop && sent < count; ++sent)
  {
    cloud.stamp_ns = NowNs();
    ostrel_ros2::WriteCloud(writer, cloud);
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / rate));
    std::this_thread::sleep_until(next);
  }
  std::printf("{\"published\": %ld}\n", sent);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return 0;
}
}  // namespace

int main(int argc, char** argv)
{
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string role = argc > 1 ? argv[1] : "";
  if (!((role == "clouds" && argc == 5) || (role == "publish" && argc == 6)))
  {
    std::fprintf(stderr, "usage: ostrel_cyclone_probe clouds TOPIC COUNT TIMEOUT | publish TOPIC POINTS RATE COUNT\n");
    return 2;
  }
  try
  {
    const ostrel_ros2::MiddlewareConfig config = ostrel_ros2::ComposeConfig(std::getenv);
    ostrel_ros2::DdsParticipant participant(ostrel_ros2::DomainId(std::getenv("ROS_DOMAIN_ID")), config.xml,
                                            ostrel_ros2::DistroOf(""));
    return role == "clouds" ? Clouds(participant, argv + 2) : Publish(participant, argv + 2);
  }
  catch (const std::exception& error)
  {
    std::printf("{\"error\": \"%s\"}\n", error.what());
    return 1;
  }
}
