#ifndef OSTREL_ROS2_DDS_CONFIG_H
#define OSTREL_ROS2_DDS_CONFIG_H

#include <cstdint>
#include <functional>
#include <string>

namespace ostrel_ros2
{
// config/cyclonedds.xml, built in.
extern const char* const kShippedConfig;

// The receive buffer the shipped configuration asks for.
constexpr std::int64_t kShippedReceiveBuffer = 32 * 1024 * 1024;

struct MiddlewareConfig
{
  std::string xml;       // for dds_create_domain: fragments and URIs separated by commas
  bool shipped = false;  // the built-in configuration, not the user's CYCLONEDDS_URI
  std::string problem;   // a variable that cannot be used (the node says so and stops)
};

// The Cyclone DDS configuration as the ROS 2 middleware forms it from the
// environment (`env` is getenv): ROS_AUTOMATIC_DISCOVERY_RANGE (or
// ROS_LOCALHOST_ONLY=1, which means LOCALHOST) and ROS_STATIC_PEERS, then the
// user's CYCLONEDDS_URI or, without one, the shipped configuration.
MiddlewareConfig ComposeConfig(const std::function<const char*(const char*)>& env);

// The domain from ROS_DOMAIN_ID (0 when unset); throws std::invalid_argument for another value than 0...232.
std::uint32_t DomainId(const char* ros_domain_id);

// Empty, or the line that says the kernel keeps the socket receive buffer below
// what the shipped configuration asks for, and how to raise it. `rmem_max` is
// net.core.rmem_max in bytes.
std::string ReceiveBufferNote(std::int64_t rmem_max);

// net.core.rmem_max, or -1 when it cannot be read.
std::int64_t ReadRmemMax();
}  // namespace ostrel_ros2

#endif  // OSTREL_ROS2_DDS_CONFIG_H
