/*
 * Builds the Cyclone DDS configuration from environment variables, read through a lookup the
 * caller supplies, and handles the domain number and the kernel's receive buffer limit.
 * ComposeConfig puts a fragment derived from the ROS discovery variables ahead of the user's own
 * configuration or the shipped one. It reports bad input in the problem field, whereas DomainId
 * throws.
 */
#include "dds_config.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostrel_ros2
{
namespace
{
// Turns a semicolon-separated list into peer elements, skipping blanks: "a;;b" yields two. With no
// peers at all the enclosing element is left out as well.
std::string Peers(const char* static_peers, bool with_localhost)
{
  std::string peers = with_localhost ? "<Peer address=\"localhost\"/>" : "";
  std::stringstream list(static_peers ? static_peers : "");
  std::string peer;
  while (std::getline(list, peer, ';'))
    if (!peer.empty())
      peers += "<Peer address=\"" + peer + "\"/>";
  return peers.empty() ? "" : "<Peers>" + peers + "</Peers>";
}

// Peer addresses go into XML: a quote or an angle bracket would change the configuration's meaning.
bool IsPlainAddressList(const char* text)
{
  // A null pointer passes, since an unset variable has no characters to object to.
  for (const char* at = text; at && *at; ++at)
    if (*at == '<' || *at == '>' || *at == '"' || *at == '&' || *at == '\'')
      return false;
  return true;
}
}  // namespace

MiddlewareConfig ComposeConfig(const std::function<const char*(const char*)>& env)
{
  MiddlewareConfig config;
  const char* localhost_only = env("ROS_LOCALHOST_ONLY");
  const char* range_text = env("ROS_AUTOMATIC_DISCOVERY_RANGE");
  std::string range = range_text && *range_text ? range_text : "SUBNET";
  // This replaces whatever range was given, even an unknown one that would otherwise be reported
  // as a problem below.
  if (localhost_only && std::string(localhost_only) == "1")
    range = "LOCALHOST";
  const char* static_peers = env("ROS_STATIC_PEERS");
  if (!IsPlainAddressList(static_peers))
  {
    config.problem = "ROS_STATIC_PEERS holds characters no address has";
    return config;
  }
  // Stays empty for SYSTEM_DEFAULT and for SUBNET without peers, so nothing is put ahead of the
  // main configuration. For OFF, the process id in the tag keeps participants of other processes
  // from matching.
  std::string discovery;
  if (range == "LOCALHOST")
    discovery =
        "<General><AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>auto"
        "</ParticipantIndex><MaxAutoParticipantIndex>32</MaxAutoParticipantIndex>" +
        Peers(static_peers, true) + "</Discovery>";
  else if (range == "OFF")
    discovery =
        "<General><AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>none"
        "</ParticipantIndex><Tag>ros_discovery_off_" +
        std::to_string(getpid()) + "</Tag></Discovery>";
  else if (range == "SUBNET")
  {
    const std::string peers = Peers(static_peers, false);
    if (!peers.empty())
      discovery =
          "<Discovery><ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>32"
          "</MaxAutoParticipantIndex>" +
          peers + "</Discovery>";
  }
  else if (range != "SYSTEM_DEFAULT")
  {
    config.problem =
        "ROS_AUTOMATIC_DISCOVERY_RANGE is '" + range + "': expected SUBNET, LOCALHOST, OFF or SYSTEM_DEFAULT";
    return config;
  }
  // The trailing comma separates this fragment from the configuration appended next.
  if (!discovery.empty())
    config.xml = "<CycloneDDS><Domain>" + discovery + "</Domain></CycloneDDS>,";
  const char* user_config = env("CYCLONEDDS_URI");
  config.shipped = !user_config || !*user_config;
  config.xml += config.shipped ? kShippedConfig : user_config;
  return config;
}

std::uint32_t DomainId(const char* ros_domain_id)
{
  if (!ros_domain_id || !*ros_domain_id)
    return 0;
  // If stol throws, used stays 0 and id stays -1, so the check below rejects the text. It also
  // catches trailing characters: for "7x" stol returns 7 but used is 1, not 2.
  std::size_t used = 0;
  long id = -1;
  try
  {
    id = std::stol(ros_domain_id, &used);
  }
  catch (const std::exception&)
  {
  }
  // The highest domain whose ports still fit below 65536 with DDS's default port mapping.
  if (used != std::string(ros_domain_id).size() || id < 0 || id > 232)
    throw std::invalid_argument(std::string("ROS_DOMAIN_ID is '") + ros_domain_id + "': expected 0 to 232");
  return static_cast<std::uint32_t>(id);
}

std::string ReceiveBufferNote(std::int64_t rmem_max)
{
  // A negative limit means it could not be read, so there is nothing to warn about.
  if (rmem_max < 0 || rmem_max >= kShippedReceiveBuffer)
    return "";
  std::ostringstream text;
  text << "net.core.rmem_max caps the socket receive buffer at " << rmem_max / 1024 << " KiB, below the "
       << kShippedReceiveBuffer / (1024 * 1024) << " MiB the shipped DDS configuration asks for: large "
       << "best-effort clouds may be dropped when several arrive at once. To raise it: sudo sysctl -w "
       << "net.core.rmem_max=" << kShippedReceiveBuffer;
  return text.str();
}

std::int64_t ReadRmemMax()
{
  std::ifstream file("/proc/sys/net/core/rmem_max");
  std::int64_t value = -1;
  // A failed parse stores 0 in value, which would pass for a real limit, so failure returns -1
  // explicitly.
  if (!(file >> value))
    return -1;
  return value;
}
}  // namespace ostrel_ros2
