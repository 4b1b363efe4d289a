// The ROS 2 system the ROS 2 node's tests talk to, on Fast DDS: its participant
// and endpoints set up as rmw_fastrtps sets them up. One role per run:
//   publish PARENT_TOPIC CHILD_TOPIC PARENT.pcd|-N CHILD.pcd|-N RATE COUNT   clouds in pairs of equal stamps
//   clouds TOPIC COUNT TIMEOUT_S [best_effort]                               what a subscriber receives
//   tf TIMEOUT_S                                                             a late subscriber of /tf_static
//   graph NODE TIMEOUT_S                                                     the node as ros2 node list sees it
// "-N" instead of a PCD file: N random points ("-N/how": spoilt, see Spoil). Every result is one JSON line on standard
// output.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/rtps/common/Locator.h>
#include <fastrtps/utils/IPLocator.h>
#include <pcl/PCLPointCloud2.h>
#include <pcl/io/pcd_io.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "peer_tools.h"
#include "rmw_dds_common/msg/ParticipantEntitiesInfoPubSubTypes.h"
#include "sensor_msgs/msg/PointCloud2PubSubTypes.h"
#include "tf2_msgs/msg/TFMessagePubSubTypes.h"

namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;
using sensor_msgs::msg::dds_::PointCloud2_;

namespace
{
// RosEndpoint puts these into an endpoint's USER_DATA as they stand, so each must go with the
// topic type it belongs to. The reader of ros_discovery_info passes null and announces none.
constexpr char kPointCloud2Hash[] = "RIHS01_9198cabf7da3796ae6fe19c4cb3bdd3525492988c70522628af5daa124bae2b5";
constexpr char kTfMessageHash[] = "RIHS01_e369d0f05a23ae52508854b66f6aa0437f3449d652e8cbf22d5abe85d020f087";

// Set by the signal handlers and polled by the waiting and sending loops, which then end as they
// do on a timeout and still print their closing line.
std::atomic<bool> g_stop{false};

using ostrel_peer::Hex;
using ostrel_peer::NowNs;

// Puts a backslash before each quote and backslash, so a"b comes out as "a\"b". Names and
// USER_DATA come from other participants and may hold either.
std::string Quoted(const std::string& text)
{
  std::string out = "\"";
  for (char c : text)
    out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  return out + "\"";
}

// USER_DATA is a counted run of octets with no terminating zero, hence the copy by range.
std::string Text(const std::vector<rtps::octet>& bytes)
{
  return std::string(bytes.begin(), bytes.end());
}

// What rmw_fastrtps gives every endpoint of a ROS 2 topic: keep last, the type hash, no data sharing.
template <typename Qos>
void RosEndpoint(Qos& qos, bool reliable, bool transient_local, int depth, const char* type_hash)
{
  qos.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
  qos.history().depth = depth;
  qos.reliability().kind = reliable ? fdds::RELIABLE_RELIABILITY_QOS : fdds::BEST_EFFORT_RELIABILITY_QOS;
  qos.durability().kind = transient_local ? fdds::TRANSIENT_LOCAL_DURABILITY_QOS : fdds::VOLATILE_DURABILITY_QOS;
  // Clouds and transform lists have no fixed size. This policy lets a history buffer grow when a
  // sample is larger than what was preallocated.
  qos.endpoint().history_memory_policy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  qos.data_sharing().off();
  // The entry has the form key=value; with the semicolon closing it, as the participant's enclave
  // entry does. Without a hash the USER_DATA stays as the default QoS has it.
  if (type_hash)
  {
    const std::string user_data = std::string("typehash=") + type_hash + ";";
    qos.user_data().data_vec(std::vector<rtps::octet>(user_data.begin(), user_data.end()));
  }
}

// Records what discovery brings: participants' USER_DATA, and every endpoint's topic, type and USER_DATA by GUID.
class Discovered : public fdds::DomainParticipantListener
{
public:
  struct Endpoint
  {
    std::string topic, type, user_data;
  };

  // Fast DDS calls these from its own threads while Graph looks entries up from the main one, so
  // both maps are touched only under the mutex.
  void on_participant_discovery(fdds::DomainParticipant*, rtps::ParticipantDiscoveryInfo&& info) override
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated event for the same GUID overwrites the entry, so the latest USER_DATA counts.
    participants_[Key(info.info.m_guid)] = Text(info.info.m_userData.data_vec());
  }
  void on_publisher_discovery(fdds::DomainParticipant*, rtps::WriterDiscoveryInfo&& info) override
  {
    Record(info.info);
  }
  void on_subscriber_discovery(fdds::DomainParticipant*, rtps::ReaderDiscoveryInfo&& info) override
  {
    Record(info.info);
  }

  // A template because writers and readers arrive as different proxy types with the same
  // accessors. Both kinds share one map, which works because a GUID names one endpoint in the
  // domain, be it writer or reader.
  template <typename ProxyData>
  void Record(const ProxyData& endpoint)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    endpoints_[Key(endpoint.guid())] = {endpoint.topicName().to_string(), endpoint.typeName().to_string(),
                                        Text(endpoint.m_qos.m_userData.data_vec())};
  }

  // A GUID is a 12-byte prefix, shared by a participant's endpoints, and a 4-byte entity id.
  // Joined they give 32 hex digits, the same text Graph and EndpointsJson make from the first 16
  // bytes of an announced gid, so the two can be matched.
  static std::string Key(const rtps::GUID_t& guid)
  {
    std::uint8_t bytes[16];
    std::memcpy(bytes, guid.guidPrefix.value, 12);
    std::memcpy(bytes + 12, guid.entityId.value, 4);
    return Hex(bytes, 16);
  }
  // Hands out a copy made under the lock, because discovery may change the map as soon as the lock
  // is released. When the key is missing, out is left as it was.
  bool FindEndpoint(const std::string& key, Endpoint& out)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = endpoints_.find(key);
    if (found == endpoints_.end())
      return false;
    out = found->second;
    return true;
  }
  bool FindParticipant(const std::string& key, std::string& out)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = participants_.find(key);
    if (found == participants_.end())
      return false;
    out = found->second;
    return true;
  }

private:
  std::mutex mutex_;
  std::map<std::string, std::string> participants_;
  std::map<std::string, Endpoint> endpoints_;
};

// Owns the participant and all that is created from it, so the pointers Topic, Writer and Reader
// return are good only while the Peer lives. The listener is not owned and must outlive it.
class Peer
{
public:
  explicit Peer(fdds::DomainParticipantListener* listener = nullptr)
  {
    // What FASTRTPS_DEFAULT_PROFILES_FILE makes the default, as rmw_fastrtps starts from it too.
    fdds::DomainParticipantFactory::get_instance()->load_profiles();
    // Starting from the profile's QoS keeps every setting that is not overwritten below.
    fdds::DomainParticipantQos qos = fdds::DomainParticipantFactory::get_instance()->get_default_participant_qos();
    const std::string enclave = "enclave=/;";
    qos.user_data().data_vec(std::vector<rtps::octet>(enclave.begin(), enclave.end()));
    qos.name("/");
    // Discovery messages carry USER_DATA of varying length, so the built-in endpoints' buffers may
    // grow as well.
    qos.wire_protocol().builtin.readerHistoryMemoryPolicy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
    qos.wire_protocol().builtin.writerHistoryMemoryPolicy = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
    // As ROS_AUTOMATIC_DISCOVERY_RANGE=LOCALHOST makes rmw_fastrtps do: localhost is a peer.
    rtps::Locator_t localhost;
    eprosima::fastrtps::rtps::IPLocator::setIPv4(localhost, "127.0.0.1");
    // Appended, so peers a loaded profile already names are kept.
    qos.wire_protocol().builtin.initialPeersList.push_back(localhost);
    // Unset means domain 0, which is ROS 2's default too.
    const char* domain = std::getenv("ROS_DOMAIN_ID");
    // The empty mask turns off the listener's data and status callbacks, which no role uses: they
    // poll their readers and writers. The discovery callbacks Graph depends on are not governed by
    // it.
    participant_ = fdds::DomainParticipantFactory::get_instance()->create_participant(
        domain ? std::atoi(domain) : 0, qos, listener, fdds::StatusMask::none());
    // Throwing from the constructor also means the destructor does not run, so it never meets a
    // null participant.
    if (!participant_)
      throw std::runtime_error("cannot create the Fast DDS participant");
    publisher_ = participant_->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    subscriber_ = participant_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
  }
  ~Peer()
  {
    // The order matters: the factory refuses to delete a participant that still has publishers,
    // subscribers or topics.
    participant_->delete_contained_entities();
    fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
  }

  // Takes ownership of type, which callers pass straight from new. The name is the DDS one, so
  // callers put ROS 2's "rt" prefix before a ROS topic themselves.
  fdds::Topic* Topic(const std::string& name, fdds::TopicDataType* type)
  {
    fdds::TypeSupport support(type);
    // Registration has to come before create_topic, which looks the type up by its registered
    // name.
    support.register_type(participant_);
    return participant_->create_topic(name, support.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
  }

  fdds::DataWriter* Writer(fdds::Topic* topic, bool reliable, bool transient_local, int depth, const char* hash)
  {
    fdds::DataWriterQos qos = publisher_->get_default_datawriter_qos();
    RosEndpoint(qos, reliable, transient_local, depth, hash);
    qos.publish_mode().kind = eprosima::fastrtps::SYNCHRONOUS_PUBLISH_MODE;  // Jazzy's default
    return publisher_->create_datawriter(topic, qos);
  }

  fdds::DataReader* Reader(fdds::Topic* topic, bool reliable, bool transient_local, int depth, const char* hash)
  {
    fdds::DataReaderQos qos = subscriber_->get_default_datareader_qos();
    RosEndpoint(qos, reliable, transient_local, depth, hash);
    return subscriber_->create_datareader(topic, qos);
  }

private:
  fdds::DomainParticipant* participant_ = nullptr;
  fdds::Publisher* publisher_ = nullptr;
  fdds::Subscriber* subscriber_ = nullptr;
};

// A cloud spoilt as a faulty driver might send it: "empty", "nan", "short" (data
// shorter than its size says), "row_step" (below width * point_step), "no_x", "z_double".
void Spoil(PointCloud2_& cloud, const std::string& how)
{
  // Most cases change one thing and leave the rest contradicting it. With 100 random points,
  // "short" cuts data from 3200 to 1600 bytes while width stays 100, and "row_step" says 1600
  // where width * point_step is 3200. "z_double" relabels the third field as 8, FLOAT64 in
  // sensor_msgs, without touching its bytes. An unknown word throws, which ends the run with code
  // 1.
  if (how == "empty")
  {
    // Unlike the other cases this one stays consistent: zero points, zero bytes a row and no data,
    // with the fields and point_step still declared.
    cloud.width_(0);
    cloud.row_step_(0);
    cloud.data_().clear();
  }
  else if (how == "nan")
  {
    // Overwrites every 4-byte word, padding included, so no point keeps a finite coordinate. The
    // bound stops before an incomplete last word.
    for (std::size_t at = 0; at + 4 <= cloud.data_().size(); at += 4)
    {
      const float nan = std::numeric_limits<float>::quiet_NaN();
      // Copied as bytes, since data is a byte vector and not an array of floats.
      std::memcpy(&cloud.data_()[at], &nan, 4);
    }
  }
  else if (how == "short")
    cloud.data_().resize(cloud.data_().size() / 2);
  else if (how == "row_step")
    cloud.row_step_(cloud.row_step_() / 2);
  else if (how == "no_x")
    cloud.fields_().erase(cloud.fields_().begin());
  else if (how == "z_double")
    cloud.fields_()[2].datatype_(8);
  else
    throw std::runtime_error("no such spoilt cloud: " + how);
}

// Both sources, random points and a PCD file, fill the same PCL blob, so a single conversion below
// serves them.
PointCloud2_ LoadCloud(const std::string& given, const std::string& frame)
{
  // "-N/how": N random points, spoilt as Spoil says.
  const std::size_t slash = given.find('/');
  // "-1000/nan" becomes the source "-1000", and "nan" is applied at the end. A path such as
  // "maps/a.pcd" has a slash too but does not start with "-", so it stays whole.
  const std::string source = given[0] == '-' && slash != std::string::npos ? given.substr(0, slash) : given;
  PointCloud2_ cloud;
  cloud.header_().frame_id_(frame);
  pcl::PCLPointCloud2 blob;
  if (!source.empty() && source[0] == '-')
  {
    using ostrel_peer::RandomPoints;
    blob.height = 1;
    // stoul throws when no number follows the "-", and main reports that as an error line.
    blob.width = static_cast<std::uint32_t>(std::stoul(source.substr(1)));
    for (int i = 0; i < 4; ++i)
    {
      pcl::PCLPointField field;
      field.name = RandomPoints::kNames[i];
      field.offset = RandomPoints::kOffsets[i];
      field.datatype = pcl::PCLPointField::FLOAT32;
      field.count = 1;
      blob.fields.push_back(field);
    }
    blob.point_step = RandomPoints::kPointStep;
    blob.row_step = blob.point_step * blob.width;
    blob.is_dense = true;
    blob.data = RandomPoints(blob.width).data;
  }
  else if (pcl::io::loadPCDFile(source, blob) < 0)
    throw std::runtime_error("cannot read " + source);
  cloud.height_(blob.height);
  cloud.width_(blob.width);
  // PCL and ROS use the same numbers for the field datatypes, so they are copied without
  // translation.
  for (const pcl::PCLPointField& in : blob.fields)
  {
    sensor_msgs::msg::dds_::PointField_ field;
    field.name_(in.name);
    field.offset_(in.offset);
    field.datatype_(in.datatype);
    field.count_(in.count);
    cloud.fields_().push_back(field);
  }
  cloud.is_bigendian_(blob.is_bigendian);
  cloud.point_step_(blob.point_step);
  cloud.row_step_(blob.row_step);
  // Moved to avoid a second copy of what may be megabytes. Only is_dense is read from blob after
  // this.
  cloud.data_(std::move(blob.data));
  cloud.is_dense_(blob.is_dense);
  // The two differ only if a suffix was cut off above, so slash is a valid position here. Spoiling
  // comes last because it works on the finished message.
  if (source != given)
    Spoil(cloud, given.substr(slash + 1));
  return cloud;
}

// Splits nanoseconds into the message's two fields: 1700000000123456789 becomes sec 1700000000 and
// nanosec 123456789. Clouds puts them together again the opposite way.
void Stamp(PointCloud2_& cloud, std::int64_t ns)
{
  cloud.header_().stamp_().sec_(static_cast<std::int32_t>(ns / 1000000000));
  cloud.header_().stamp_().nanosec_(static_cast<std::uint32_t>(ns % 1000000000));
}

// True as soon as one subscriber has matched, false on timeout or signal. It polls every 20 ms
// because the writers are created without a listener.
bool WaitMatched(fdds::DataWriter* writer, double seconds)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  fdds::PublicationMatchedStatus status;
  while (std::chrono::steady_clock::now() < end && !g_stop)
  {
    writer->get_publication_matched_status(status);
    if (status.current_count > 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int Publish(const std::vector<std::string>& args)
{
  Peer peer;
  // Loaded before the writers exist, so a file that cannot be read ends the run before a
  // subscriber could match. With "-" as the child topic args[3] is ignored, though main still
  // requires it to be given.
  PointCloud2_ clouds[2] = {LoadCloud(args[2], "lidar_parent"),
                            args[1] == "-" ? PointCloud2_() : LoadCloud(args[3], "lidar_child")};
  const double rate = std::stod(args[4]);
  const long count = std::stol(args[5]);
  // A child topic "-": the parent's clouds alone, for the transport by itself.
  const int topics = args[1] == "-" ? 1 : 2;
  fdds::DataWriter* writers[2] = {nullptr, nullptr};
  // Best effort, volatile and depth 5, as a sensor driver publishes. "rt" + "/points" gives
  // "rt/points", the DDS name of the ROS topic /points.
  for (int i = 0; i < topics; ++i)
    writers[i] = peer.Writer(peer.Topic("rt" + args[i], new sensor_msgs::msg::dds_::PointCloud2_PubSubType()), false,
                             false, 5, kPointCloud2Hash);
  // Both writers must have a subscriber before the first pair goes out, or the early pairs would
  // arrive with one half missing. The waits run one after the other, each with its own 30 seconds.
  if (!WaitMatched(writers[0], 30) || (topics == 2 && !WaitMatched(writers[1], 30)))
  {
    std::printf("{\"error\": \"no subscriber matched\"}\n");
    return 3;
  }
  // The subscriber's side of the match may trail the writer's: a sample sent before it is dropped there.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto period = std::chrono::duration<double>(1.0 / rate);
  // Deadlines advance by whole periods from this moment, so the time spent writing does not lower
  // the rate: at a RATE of 10 they lie 100 ms apart whatever the writes take.
  auto next = std::chrono::steady_clock::now();
  long sent = 0;
  std::vector<std::int64_t> sent_stamps;
  // A COUNT of 0 means sending until a signal comes.
  for (; !g_stop && (count == 0 || sent < count); ++sent)
  {
    // Read once per round, before either write, so both clouds of a pair carry exactly the same
    // stamp and a subscriber can pair them by equality. It also makes the time of writing part of
    // the delay a receiver measures.
    const std::int64_t stamp = NowNs();
    sent_stamps.push_back(stamp);
    for (int i = 0; i < topics; ++i)
    {
      Stamp(clouds[i], stamp);
      writers[i]->write(&clouds[i]);
    }
    // The period is in floating-point seconds and has to be cast to the clock's integer ticks
    // before it can be added to a time point.
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    std::this_thread::sleep_until(next);
  }
  ostrel_peer::PrintPublished(sent_stamps);
  // Best effort has no acknowledgements: give the last pair time to leave before the participant goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return 0;
}

// Subscribes reliably with depth 1 unless the fourth argument is "best_effort", which also raises
// the depth to 5. The exit code is 0 when COUNT clouds came and 3 otherwise.
int Clouds(const std::vector<std::string>& args)
{
  Peer peer;
  const long count = std::stol(args[1]);
  const double timeout = std::stod(args[2]);
  const bool best_effort = args.size() > 3 && args[3] == "best_effort";
  fdds::DataReader* reader =
      peer.Reader(peer.Topic("rt" + args[0], new sensor_msgs::msg::dds_::PointCloud2_PubSubType()), !best_effort, false,
                  best_effort ? 5 : 1, kPointCloud2Hash);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  long received = 0;
  // Kept outside the loop so that one message object serves all the samples.
  PointCloud2_ cloud;
  fdds::SampleInfo info;
  while (received < count && !g_stop && std::chrono::steady_clock::now() < end)
  {
    // Waits at most 100000000 ns, a tenth of a second, so that the deadline and a signal are
    // noticed even when nothing arrives.
    if (!reader->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, 100000000)))
      continue;
    // One wake-up may stand for several samples, so the reader is emptied before the next wait.
    // COUNT is not checked in between, and the total may pass it.
    while (reader->take_next_sample(&cloud, &info) == ReturnCode_t::RETCODE_OK)
    {
      // A sample without valid data only reports a change of state, such as a writer going away,
      // and must not be counted as a cloud.
      if (!info.valid_data)
        continue;
      // Widened to 64 bits before multiplying, because seconds times 1000000000 does not fit in
      // 32.
      const std::int64_t stamp =
          static_cast<std::int64_t>(cloud.header_().stamp_().sec_()) * 1000000000 + cloud.header_().stamp_().nanosec_();
      std::printf(
          "{\"stamp_ns\": %lld, \"received_ns\": %lld, \"frame\": %s, \"width\": %u, \"height\": %u, "
          "\"point_step\": %u, \"bytes\": %zu, \"fields\": %zu}\n",
          static_cast<long long>(stamp), static_cast<long long>(NowNs()), Quoted(cloud.header_().frame_id_()).c_str(),
          cloud.width_(), cloud.height_(), cloud.point_step_(), cloud.data_().size(), cloud.fields_().size());
      ++received;
    }
  }
  std::printf("{\"received\": %ld}\n", received);
  std::fflush(stdout);
  return received >= count ? 0 : 3;
}

// Prints the first message with data and returns 0 without waiting for more, so transforms sent in
// a later message do not show. Returns 3 if none came in time.
int StaticTf(const std::vector<std::string>& args)
{
  Peer peer;
  // tf2's static listener: reliable, transient local, keep last 100.
  fdds::DataReader* reader = peer.Reader(peer.Topic("rt/tf_static", new tf2_msgs::msg::dds_::TFMessage_PubSubType()),
                                         true, true, 100, kTfMessageHash);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::stod(args[0]));
  tf2_msgs::msg::dds_::TFMessage_ message;
  fdds::SampleInfo info;
  while (!g_stop && std::chrono::steady_clock::now() < end)
  {
    if (!reader->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, 100000000)))
      continue;
    if (reader->take_next_sample(&message, &info) != ReturnCode_t::RETCODE_OK || !info.valid_data)
      continue;
    std::ostringstream out;
    // 17 significant digits are enough to read a double back exactly, so a test can compare the
    // values without allowing for rounding in the text.
    out.precision(17);
    out << "{\"transforms\": [";
    for (std::size_t i = 0; i < message.transforms_().size(); ++i)
    {
      const auto& transform = message.transforms_()[i];
      const auto& t = transform.transform_().translation_();
      const auto& q = transform.transform_().rotation_();
      out << (i ? ", " : "") << "{\"parent\": " << Quoted(transform.header_().frame_id_())
          << ", \"child\": " << Quoted(transform.child_frame_id_()) << ", \"translation\": [" << t.x_() << ", "
          << t.y_() << ", " << t.z_() << "], \"rotation_xyzw\": [" << q.x_() << ", " << q.y_() << ", " << q.z_() << ", "
          << q.w_() << "]}";
    }
    out << "]}";
    std::printf("%s\n", out.str().c_str());
    return 0;
  }
  std::printf("{\"error\": \"no transform on /tf_static\"}\n");
  return 3;
}

// Writes one JSON object per gid and lowers all_known if any is not discovered yet. The flag is
// never raised here, so Graph can pass it through the participant, the readers and the writers in
// turn.
std::string EndpointsJson(Discovered& discovered, const std::vector<rmw_dds_common::msg::dds_::Gid_>& gids,
                          bool& all_known)
{
  std::string out = "[";
  for (std::size_t i = 0; i < gids.size(); ++i)
  {
    const std::string key = Hex(gids[i].data_().data(), 16);
    Discovered::Endpoint endpoint;
    // FindEndpoint stands left of the && so that it runs for each gid. The other way round, one
    // missing endpoint would leave all the later ones unfilled.
    all_known = discovered.FindEndpoint(key, endpoint) && all_known;
    out += (i ? ", " : "") + std::string("{\"gid\": ") + Quoted(key) + ", \"topic\": " + Quoted(endpoint.topic) +
           ", \"type\": " + Quoted(endpoint.type) + ", \"user_data\": " + Quoted(endpoint.user_data) + "}";
  }
  return out + "]";
}

int Graph(const std::vector<std::string>& args)
{
  // Declared before the Peer so that it is destroyed after it: discovery callbacks may still
  // arrive until the participant has been deleted.
  Discovered discovered;
  Peer peer(&discovered);
  // As rmw_dds_common's graph cache reads it.
  fdds::DataReader* reader =
      peer.Reader(peer.Topic("ros_discovery_info", new rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_PubSubType()),
                  true, true, 100, nullptr);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::stod(args[1]));
  // The latest announcement of each participant; its endpoints' discovery may trail it.
  std::map<std::string, rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_> announced;
  rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_ info;
  fdds::SampleInfo sample;
  while (!g_stop && std::chrono::steady_clock::now() < end)
  {
    // Takes everything that is waiting and keeps the last announcement under each participant's
    // GUID, so a node since dropped from a newer one is no longer found. The key has the form
    // Discovered::Key gives, which lets FindParticipant use it below.
    while (reader->take_next_sample(&info, &sample) == ReturnCode_t::RETCODE_OK)
      if (sample.valid_data)
        announced[Hex(info.gid_().data_().data(), 16)] = info;
    // All kept announcements are searched in each round, even when no new one came, because
    // discovery may have filled the gaps since the last round.
    for (const auto& entry : announced)
      for (const auto& node : entry.second.node_entities_info_seq_())
      {
        if (node.node_name_().to_string() != args[0])
          continue;
        std::string participant_user_data;
        // The participant's own USER_DATA must be known as well. Only when it and all the
        // endpoints have been found is the line printed, so a test never sees a half-filled
        // result.
        bool all_known = discovered.FindParticipant(entry.first, participant_user_data);
        const std::string readers = EndpointsJson(discovered, node.reader_gid_seq_(), all_known);
        const std::string writers = EndpointsJson(discovered, node.writer_gid_seq_(), all_known);
        if (!all_known)
          continue;
        std::printf(
            "{\"name\": %s, \"namespace\": %s, \"participant_user_data\": %s, \"readers\": %s, "
            "\"writers\": %s}\n",
            Quoted(node.node_name_().to_string()).c_str(), Quoted(node.node_namespace_().to_string()).c_str(),
            Quoted(participant_user_data).c_str(), readers.c_str(), writers.c_str());
        return 0;
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Reached too when the node was announced but some of its endpoints stayed undiscovered up to
  // the deadline.
  std::printf("{\"error\": \"node %s not announced\"}\n", args[0].c_str());
  return 3;
}
}  // namespace

int main(int argc, char** argv)
{
  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });
  // Each result line leaves the process when it is complete, even if standard output is a pipe, so
  // a test can follow a run still in progress.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> all(argv + 1, argv + argc);
  const std::string role = all.empty() ? "" : all[0];
  // With no arguments there is no role to skip, and begin() + 1 would lie past the end of an empty
  // vector.
  const std::vector<std::string> args(all.empty() ? all.begin() : all.begin() + 1, all.end());
  try
  {
    // The roles index args unchecked, so the sizes are tested here. A known role with the wrong
    // number falls through to the usage line and code 2, just as an unknown one does.
    if (role == "publish" && args.size() == 6)
      return Publish(args);
    if (role == "clouds" && args.size() >= 3)
      return Clouds(args);
    if (role == "tf" && args.size() == 1)
      return StaticTf(args);
    if (role == "graph" && args.size() == 2)
      return Graph(args);
  }
  catch (const std::exception& error)
  {
    // Also reached for a number that stod or stol cannot parse, since both throw. The text is
    // quoted because it may contain a file name or an argument as the user typed it.
    std::printf("{\"error\": %s}\n", Quoted(error.what()).c_str());
    return 1;
  }
  std::fprintf(stderr, "usage: ostrel_ros2_peer publish|clouds|tf|graph ...\n");
  return 2;
}
