#ifndef OSTREL_ROS2_DDS_GRAPH_H
#define OSTREL_ROS2_DDS_GRAPH_H

#include <cstdint>
#include <string>
#include <vector>

#include <dds/dds.h>

#include "names.h"

namespace ostrel_ros2
{
// What differs on the wire between ROS 2 releases.
struct Distro
{
  std::string name;
  std::size_t gid_size = 16;  // Humble's graph identifiers are 24 bytes, later releases' 16
  bool type_hashes = true;    // Iron and later announce each endpoint's type hash
};

// ROS_DISTRO (or --ros-distro) as the wire conventions it implies; any release
// after Humble, and an unset one, speaks as Jazzy does.
Distro DistroOf(const std::string& name);

// The QoS of one endpoint, as rmw_cyclonedds sets it from a ROS 2 profile.
struct EndpointQos
{
  bool reliable;
  bool transient_local;
  std::int32_t depth;  // keep last
};
// Best effort, volatile, keep last 5: matches reliable and best-effort drivers alike.
constexpr EndpointQos kSensorDataQos{false, false, 5};
constexpr EndpointQos kLatestReliableQos{true, false, 1};
// tf2's static broadcaster: a late subscriber still gets the last set.
constexpr EndpointQos kStaticTfQos{true, true, 1};

// A ROS 2 message type: its DDS type and the hash Iron and later announce with it.
struct MessageType
{
  const dds_topic_descriptor_t* descriptor;
  const char* type_hash;  // "RIHS01_..."
};
extern const MessageType kPointCloud2Type;
extern const MessageType kTfMessageType;

// One DDS participant set up as a ROS 2 process's: its enclave in the
// participant's USER_DATA, each endpoint's type hash in its own, and the node
// announced on ros_discovery_info with its endpoints, so that `ros2 node list`
// and `ros2 topic info` show it.
class DdsParticipant
{
public:
  // Throws std::runtime_error when the domain or the participant cannot be made.
  DdsParticipant(std::uint32_t domain_id, const std::string& config_xml, const Distro& distro);
  ~DdsParticipant();
  DdsParticipant(const DdsParticipant&) = delete;
  DdsParticipant& operator=(const DdsParticipant&) = delete;

  // `topic` is the DDS topic name ("rt/points_raw"). Throws std::runtime_error on failure.
  dds_entity_t Reader(const std::string& topic, const MessageType& type, const EndpointQos& qos);
  dds_entity_t Writer(const std::string& topic, const MessageType& type, const EndpointQos& qos);

  // Publishes the node with every reader and writer made so far.
  void AnnounceNode(const NodeName& node);

  // The ROS topics of `type` that other participants publish ("/points_raw"), sorted.
  std::vector<std::string> PublishedTopics(const MessageType& type);

  dds_entity_t handle() const { return participant_; }

private:
  dds_entity_t Endpoint(bool reader, const std::string& topic, const MessageType& type, const EndpointQos& qos);
  dds_qos_t* EndpointQosOf(const MessageType& type, const EndpointQos& qos) const;
  dds_entity_t Topic(const std::string& name, const dds_topic_descriptor_t* descriptor);

  Distro distro_;
  dds_entity_t domain_ = 0;
  dds_entity_t participant_ = 0;
  dds_entity_t discovery_writer_ = 0;
  dds_entity_t publications_ = 0;  // the built-in reader of every writer discovered
  std::vector<dds_entity_t> readers_;
  std::vector<dds_entity_t> writers_;
};

// An entity's graph identifier as ROS 2 forms it: its DDS GUID, padded with zeros to `size` bytes.
std::vector<std::uint8_t> GidOf(dds_entity_t entity, std::size_t size);
}  // namespace ostrel_ros2

#endif  // OSTREL_ROS2_DDS_GRAPH_H
