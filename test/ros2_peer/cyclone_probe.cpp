// The Cyclone DDS side of the transport checks, built on the node's own DDS
// modules and its configuration (the shipped one unless CYCLONEDDS_URI is set):
//   clouds TOPIC COUNT TIMEOUT_S          a subscriber with the node's QoS: what arrives, when
//   publish TOPIC POINTS RATE COUNT       clouds of POINTS random points, best effort as a driver sends them
//   graph NODE TIMEOUT_S humble|jazzy     the node's announcement as that release reads it, endpoints named
// Every result is one JSON line on standard output, as the Fast DDS peer writes them.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <cstring>
#include <map>

#include "cloud_sample.h"
#include "dds_config.h"
#include "dds_graph.h"
#include "peer_tools.h"
#include "rmw_dds_common/msg/ParticipantEntitiesInfo.h"
#include "rmw_dds_common_humble/msg/ParticipantEntitiesInfo.h"

namespace
{
// Written by the handlers main installs and polled by the loops of Clouds, Publish and ReadGraph,
// so an interrupted run still leaves its loop and prints its closing line. A volatile sig_atomic_t
// is a type that C++ lets a signal handler write.
volatile std::sig_atomic_t g_stop = 0;

using ostrel_peer::Hex;
using ostrel_peer::NowNs;

// The field table below describes the bytes RandomPoints lays out, so the two must change
// together. The stamp is left to the caller. For 100 points width is 100, row_step 3200 and data
// 3200 bytes.
ostrel::CloudMessage RandomCloud(std::size_t points)
{
  using ostrel_peer::RandomPoints;
  ostrel::CloudMessage cloud;
  cloud.frame_id = "lidar_probe";
  cloud.height = 1;
  cloud.width = static_cast<std::uint32_t>(points);
  // The offsets are 0, 4, 8 and 16, so bytes 12 to 15 and 20 to 31 of each point belong to no
  // field and stay zero.
  for (int i = 0; i < 4; ++i)
    cloud.fields.push_back({RandomPoints::kNames[i], RandomPoints::kOffsets[i], ostrel::CloudField::kFloat32, 1});
  cloud.point_step = RandomPoints::kPointStep;
  cloud.row_step = cloud.point_step * cloud.width;
  cloud.is_dense = true;
  cloud.data = RandomPoints(points).data;
  return cloud;
}

// Prints a line for each cloud and then the total. The exit code is 0 once COUNT clouds have come
// and 3 if the deadline or a signal came first.
int Clouds(ostrel_ros2::DdsParticipant& participant, char** args)
{
  const dds_entity_t reader = participant.Reader(ostrel_ros2::DdsTopicName(args[0]), ostrel_ros2::kPointCloud2Type,
                                                 ostrel_ros2::kSensorDataQos);
  const long count = std::atol(args[1]);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::atof(args[2]));
  const dds_entity_t waitset = dds_create_waitset(participant.handle());
  // The condition holds while the reader has a sample in whatever state, so the wait below ends as
  // soon as a cloud is there.
  dds_waitset_attach(waitset, dds_create_readcondition(reader, DDS_ANY_STATE), 0);
  long received = 0;
  while (received < count && !g_stop && std::chrono::steady_clock::now() < end)
  {
    // The result is not needed: after a wake-up or a timeout alike the reader is simply asked for
    // clouds. The 100 ms bound how late a signal or the deadline is noticed.
    dds_waitset_wait(waitset, nullptr, 0, DDS_MSECS(100));
    for (const ostrel::CloudMessage::ConstPtr& cloud : ostrel_ros2::TakeClouds(reader))
    {
      // Both times are system clock nanoseconds, as the stamps Publish sets are, so on one host
      // their difference is the delay, including the time TakeClouds needs.
      std::printf("{\"stamp_ns\": %lld, \"received_ns\": %lld, \"width\": %u, \"bytes\": %zu}\n",
                  static_cast<long long>(cloud->stamp_ns), static_cast<long long>(NowNs()), cloud->width,
                  cloud->data.size());
      // A batch is counted to its end without looking at COUNT, so the total may exceed it.
      ++received;
    }
  }
  std::printf("{\"received\": %ld}\n", received);
  return received >= count ? 0 : 3;
}

int Publish(ostrel_ros2::DdsParticipant& participant, char** args)
{
  const dds_entity_t writer = participant.Writer(ostrel_ros2::DdsTopicName(args[0]), ostrel_ros2::kPointCloud2Type,
                                                 ostrel_ros2::kSensorDataQos);
  // Built once and sent again and again with a new stamp, so generating the points takes no time
  // from the sending period.
  ostrel::CloudMessage cloud = RandomCloud(std::strtoul(args[1], nullptr, 10));
  const double rate = std::atof(args[2]);
  const long count = std::atol(args[3]);
  // Wait for the subscriber, as the peer does, so that no cloud goes out before anyone listens.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Starting from zero makes the loop below ask for the status at least once.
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
  // The subscriber's side of the match may trail the writer's: a sample sent before it is dropped there.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The schedule is absolute: each deadline is the previous one plus a period, whatever the write
  // took. At a RATE of 10 a write of 30 ms is followed by 70 ms of sleep, and after a late one
  // sleep_until returns at once until the schedule is caught up.
  auto next = std::chrono::steady_clock::now();
  long sent = 0;
  std::vector<std::int64_t> sent_stamps;
  for (; !g_stop && sent < count; ++sent)
  {
    cloud.stamp_ns = NowNs();
    ostrel_ros2::WriteCloud(writer, cloud);
    sent_stamps.push_back(cloud.stamp_ns);
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / rate));
    std::this_thread::sleep_until(next);
  }
  ostrel_peer::PrintPublished(sent_stamps);
  // Best effort has no acknowledgement to wait for, so the last cloud gets time to leave before
  // main destroys the participant.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return 0;
}
// Every endpoint discovery has brought, by GUID: its topic.
std::map<std::string, std::string> DiscoveredEndpoints(dds_entity_t participant)
{
  std::map<std::string, std::string> topics;
  // A new reader on each call starts from what discovery holds by then, so ReadGraph gets the
  // whole present picture and not just the changes. It is deleted again below, or the polling
  // would pile up readers.
  for (dds_entity_t builtin : {DDS_BUILTIN_TOPIC_DCPSPUBLICATION, DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION})
  {
    const dds_entity_t reader = dds_create_reader(participant, builtin, nullptr, nullptr);
    // Null pointers make dds_read lend its own memory, which must go back through dds_return_loan.
    // The topic names are copied into the map before that.
    void* samples[64] = {};
    dds_sample_info_t infos[64];
    const dds_return_t count = dds_read(reader, samples, infos, 64, 64);
    for (dds_return_t i = 0; i < count; ++i)
    {
      const auto* endpoint = static_cast<const dds_builtintopic_endpoint_t*>(samples[i]);
      if (infos[i].valid_data && endpoint->topic_name)
        topics[Hex(endpoint->key.v, 16)] = endpoint->topic_name;
    }
    if (count > 0)
      dds_return_loan(reader, samples, count);
    dds_delete(reader);
  }
  return topics;
}

// Lists the topic names as a JSON array, with "?" for an endpoint not discovered yet. all_known is
// only ever lowered here, so the caller can carry one flag through the readers and the writers.
template <typename Sequence>
std::string Topics(const Sequence& gids, const std::map<std::string, std::string>& known, std::size_t gid_size,
                   bool& all_known)
{
  std::string out = "[";
  for (std::uint32_t i = 0; i < gids._length; ++i)
  {
    const auto found = known.find(Hex(gids._buffer[i].data_, 16));
    // The bytes past the GUID are zero in a ROS 2 graph identifier.
    bool padded = true;
    // With a gid_size of 24 this checks bytes 16 to 23; with 16 it checks nothing.
    for (std::size_t at = 16; at < gid_size; ++at)
      padded = padded && gids._buffer[i].data_[at] == 0;
    all_known = all_known && found != known.end() && padded;
    out += std::string(i ? ", " : "") + "\"" + (found == known.end() ? "?" : found->second) + "\"";
  }
  return out + "]";
}

// Info, descriptor and gid_size must describe the same message layout, because the samples are
// cast to Info unchecked. Returns 0 after printing the first node of that name whose endpoints are
// all discovered, and 3 on timeout or signal.
template <typename Info>
int ReadGraph(dds_entity_t participant, const dds_topic_descriptor_t* descriptor, const char* node_name, double timeout,
              std::size_t gid_size)
{
  const dds_entity_t topic = dds_create_topic(participant, descriptor, "ros_discovery_info", nullptr, nullptr);
  dds_qos_t* qos = dds_create_qos();
  // Reliable and transient local together bring announcements published before this reader
  // existed. Keep all stops a later announcement from pushing out an earlier one.
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
  dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
  const dds_entity_t reader = dds_create_reader(participant, topic, qos, nullptr);
  dds_delete_qos(qos);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (!g_stop && std::chrono::steady_clock::now() < end)
  {
    void* samples[16] = {};
    dds_sample_info_t infos[16];
    // Reading, unlike taking, leaves the samples in the reader, so an announcement that came ahead
    // of its endpoints' discovery is tried again in the next round.
    const dds_return_t count = dds_read(reader, samples, infos, 16, 16);
    const std::map<std::string, std::string> known = DiscoveredEndpoints(participant);
    for (dds_return_t i = 0; i < count; ++i)
    {
      const Info& info = *static_cast<const Info*>(samples[i]);
      for (std::uint32_t n = 0; infos[i].valid_data && n < info.node_entities_info_seq_._length; ++n)
      {
        const auto& node = info.node_entities_info_seq_._buffer[n];
        if (std::strcmp(node.node_name_, node_name) != 0)
          continue;
        bool all_known = true;
        const std::string readers = Topics(node.reader_gid_seq_, known, gid_size, all_known);
        const std::string writers = Topics(node.writer_gid_seq_, known, gid_size, all_known);
        if (!all_known)
          continue;
        std::printf("{\"name\": \"%s\", \"namespace\": \"%s\", \"readers\": %s, \"writers\": %s}\n", node.node_name_,
                    node.node_namespace_, readers.c_str(), writers.c_str());
        // The loan goes back only after the line is printed, since node points into the lent
        // memory.
        dds_return_loan(reader, samples, count);
        return 0;
      }
    }
    if (count > 0)
      dds_return_loan(reader, samples, count);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("{\"error\": \"node %s not announced\"}\n", node_name);
  return 3;
}

int Graph(ostrel_ros2::DdsParticipant& participant, char** args)
{
  // Humble's identifiers are 24 bytes long, the others 16. Any word but "humble" selects the
  // 16-byte form.
  if (std::string(args[2]) == "humble")
    return ReadGraph<rmw_dds_common_humble_dds__ParticipantEntitiesInfo_>(
        participant.handle(), &rmw_dds_common_humble_dds__ParticipantEntitiesInfo__desc, args[0], std::atof(args[1]),
        24);
  return ReadGraph<rmw_dds_common_msg_dds__ParticipantEntitiesInfo_>(
      participant.handle(), &rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc, args[0], std::atof(args[1]), 16);
}
}  // namespace

int main(int argc, char** argv)
{
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  // Line buffering lets a process reading through a pipe see each result when it is printed, not
  // when the probe exits.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string role = argc > 1 ? argv[1] : "";
  // The roles read args without checking, so the count is settled here: publish needs 6, which
  // gives it args[0] to args[3].
  if (!((role == "clouds" && argc == 5) || (role == "publish" && argc == 6) || (role == "graph" && argc == 5)))
  {
    std::fprintf(stderr,
                 "usage: ostrel_cyclone_probe clouds TOPIC COUNT TIMEOUT | publish TOPIC POINTS RATE COUNT "
                 "| graph NODE TIMEOUT humble|jazzy\n");
    return 2;
  }
  try
  {
    const ostrel_ros2::MiddlewareConfig config = ostrel_ros2::ComposeConfig(std::getenv);
    // An unset ROS_DISTRO is passed on as an empty string, because a std::string cannot be made
    // from a null pointer.
    ostrel_ros2::DdsParticipant participant(
        ostrel_ros2::DomainId(std::getenv("ROS_DOMAIN_ID")), config.xml,
        ostrel_ros2::DistroOf(std::getenv("ROS_DISTRO") ? std::getenv("ROS_DISTRO") : ""));
    if (role == "graph")
      return Graph(participant, argv + 2);
    return role == "clouds" ? Clouds(participant, argv + 2) : Publish(participant, argv + 2);
  }
  catch (const std::exception& error)
  {
    // Exit code 1 stands for an exception, 2 for wrong usage, and 3 for a role that ran but did
    // not get what it waited for.
    std::printf("{\"error\": \"%s\"}\n", error.what());
    return 1;
  }
}
