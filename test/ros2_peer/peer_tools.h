#ifndef OSTREL_TEST_ROS2_PEER_PEER_TOOLS_H
#define OSTREL_TEST_ROS2_PEER_PEER_TOOLS_H

// What the Fast DDS peer and the Cyclone DDS probe share: clocks, identifiers and the clouds they send.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace ostrel_peer
{
inline std::int64_t NowNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string Hex(const std::uint8_t* bytes, std::size_t size)
{
  std::string out;
  char two[3];
  for (std::size_t i = 0; i < size; ++i)
  {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// Random points laid out as PCL's PointXYZI, 32 bytes a point: a 100k-point cloud is 3.2 MB, as a LiDAR's is.
struct RandomPoints
{
  static constexpr std::uint32_t kPointStep = 32;
  static constexpr const char* kNames[4] = {"x", "y", "z", "intensity"};
  static constexpr std::uint32_t kOffsets[4] = {0, 4, 8, 16};
  std::vector<std::uint8_t> data;

  explicit RandomPoints(std::size_t count)
  {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-50.0f, 50.0f);
    std::vector<float> values(count * kPointStep / sizeof(float), 0.0f);
    for (std::size_t point = 0; point < count; ++point)
      for (std::uint32_t offset : kOffsets)
        values[point * kPointStep / sizeof(float) + offset / sizeof(float)] = coordinate(random);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
    data.assign(bytes, bytes + values.size() * sizeof(float));
  }
};

// The line a publisher ends with: how many it sent and their stamps, for the subscriber's count to be held against.
inline void PrintPublished(const std::vector<std::int64_t>& stamps)
{
  std::string listed;
  for (std::int64_t stamp : stamps)
    listed += (listed.empty() ? "" : ", ") + std::to_string(stamp);
  std::printf("{\"published\": %zu, \"stamps\": [%s]}\n", stamps.size(), listed.c_str());
}
}  // namespace ostrel_peer

#endif  // OSTREL_TEST_ROS2_PEER_PEER_TOOLS_H
