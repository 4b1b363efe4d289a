/*
 * Makes one Cyclone DDS participant look like a ROS 2 process to its peers. The constructor builds
 * the domain, then the participant, then the ros_discovery_info writer. Reader and Writer share
 * Endpoint, which records each new handle, and AnnounceNode sends the recorded handles as GIDs, so
 * an endpoint made later shows up only after another call. PublishedTopics goes the other way and
 * lists what discovery has found. The Distro given at construction fixes the GID size, the
 * announcement's type and whether type hashes are sent.
 */
#include "dds_graph.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "rmw_dds_common/msg/ParticipantEntitiesInfo.h"
#include "rmw_dds_common_humble/msg/ParticipantEntitiesInfo.h"
#include "sensor_msgs/msg/PointCloud2.h"
#include "tf2_msgs/msg/TFMessage.h"

namespace ostrel_ros2
{
const MessageType kPointCloud2Type{&sensor_msgs_msg_dds__PointCloud2__desc,
                                   "RIHS01_9198cabf7da3796ae6fe19c4cb3bdd3525492988c70522628af5daa124bae2b5"};
const MessageType kTfMessageType{&tf2_msgs_msg_dds__TFMessage__desc,
                                 "RIHS01_e369d0f05a23ae52508854b66f6aa0437f3449d652e8cbf22d5abe85d020f087"};

namespace
{
// Cyclone returns handles and status codes in the same signed type, negative on error, so one test
// serves creation calls and writes alike.
void Check(dds_return_t code, const std::string& what)
{
  if (code < 0)
    throw std::runtime_error(what + ": " + dds_strretcode(code));
}

// The length comes from the generated struct's own array, so the same template fills the 16-byte
// and the 24-byte layout.
template <typename Gid>
void CopyGid(dds_entity_t entity, Gid& gid)
{
  const std::vector<std::uint8_t> bytes = GidOf(entity, sizeof gid.data_);
  std::memcpy(gid.data_, bytes.data(), bytes.size());
}

// The sequence only borrows `storage`: the caller must keep the vector alive and unresized until
// the write returns. With _release false Cyclone does not take the buffer for its own to free.
template <typename Gid, typename GidSequence>
void FillGids(const std::vector<dds_entity_t>& entities, std::vector<Gid>& storage, GidSequence& sequence)
{
  storage.resize(entities.size());
  for (std::size_t i = 0; i < entities.size(); ++i)
    CopyGid(entities[i], storage[i]);
  sequence._length = sequence._maximum = static_cast<std::uint32_t>(storage.size());
  sequence._buffer = storage.data();
  sequence._release = false;
}

// One node in one participant: what rmw_dds_common's graph cache reads.
template <typename Info, typename NodeInfo, typename Gid>
void Announce(dds_entity_t writer, dds_entity_t participant, const NodeName& node,
              const std::vector<dds_entity_t>& readers, const std::vector<dds_entity_t>& writers)
{
  Info info{};
  NodeInfo entry{};
  std::vector<Gid> reader_gids, writer_gids;
  CopyGid(participant, info.gid_);
  // The copy stops one byte short of the array, which was zeroed above, so a name that is too long
  // is cut but still ends in NUL.
  std::strncpy(entry.node_namespace_, node.name_space.c_str(), sizeof entry.node_namespace_ - 1);
  std::strncpy(entry.node_name_, node.name.c_str(), sizeof entry.node_name_ - 1);
  FillGids(readers, reader_gids, entry.reader_gid_seq_);
  FillGids(writers, writer_gids, entry.writer_gid_seq_);
  info.node_entities_info_seq_._length = info.node_entities_info_seq_._maximum = 1;
  info.node_entities_info_seq_._buffer = &entry;
  info.node_entities_info_seq_._release = false;
  // dds_write serializes the sample before it returns, so the entry and GID vectors on this stack
  // frame may go afterwards.
  Check(dds_write(writer, &info), "publishing ros_discovery_info");
}
}  // namespace

// Three names switch to the older conventions; any other text, an unknown name included, keeps the
// defaults of 16-byte GIDs and type hashes.
Distro DistroOf(const std::string& name)
{
  Distro distro;
  distro.name = name.empty() ? "jazzy" : name;
  if (distro.name == "humble" || distro.name == "galactic" || distro.name == "foxy")
  {
    distro.gid_size = 24;
    distro.type_hashes = false;
  }
  return distro;
}

std::vector<std::uint8_t> GidOf(dds_entity_t entity, std::size_t size)
{
  dds_guid_t guid;
  Check(dds_get_guid(entity, &guid), "reading a GUID");
  std::vector<std::uint8_t> gid(size, 0);
  // A GUID has 16 bytes: with size 24 the last eight stay zero, with size 16 the GID is the GUID
  // itself.
  std::memcpy(gid.data(), guid.v, std::min(size, sizeof guid.v));
  return gid;
}

DdsParticipant::DdsParticipant(std::uint32_t domain_id, const std::string& config_xml, const Distro& distro)
  : distro_(distro)
{
  // The domain is made explicitly and first, because a participant created without it would bring
  // up the domain with Cyclone's own reading of the environment instead of `config_xml`.
  domain_ = dds_create_domain(domain_id, config_xml.c_str());
  Check(domain_, "creating DDS domain " + std::to_string(domain_id) + " (is the DDS configuration valid?)");
  dds_qos_t* qos = dds_create_qos();
  const std::string enclave = "enclave=/;";
  dds_qset_userdata(qos, enclave.data(), enclave.size());
  participant_ = dds_create_participant(domain_id, qos, nullptr);
  // The participant has its own copy of the QoS, so it is freed before the check, which may throw.
  dds_delete_qos(qos);
  Check(participant_, "creating the DDS participant");
  // Reliable, transient local, depth 1: a peer that joins later still receives the latest
  // announcement.
  const EndpointQos discovery_qos{true, true, 1};
  // The writer is bound to this layout for good. AnnounceNode must pick its struct by the same
  // test, since dds_write takes an untyped pointer and reads it by this descriptor.
  const dds_topic_descriptor_t* descriptor = distro_.gid_size == 24
                                                 ? &rmw_dds_common_humble_dds__ParticipantEntitiesInfo__desc
                                                 : &rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc;
  dds_qos_t* writer_qos = EndpointQosOf({descriptor, nullptr}, discovery_qos);
  discovery_writer_ = dds_create_writer(participant_, Topic("ros_discovery_info", descriptor), writer_qos, nullptr);
  dds_delete_qos(writer_qos);
  Check(discovery_writer_, "creating the ros_discovery_info writer");
}

DdsParticipant::~DdsParticipant()
{
  // Deleting the domain deletes everything in it; peers learn at once that the node is gone.
  if (domain_ > 0)
    dds_delete(domain_);
}

// Each call makes a new topic entity. Its handle is not kept here, as deleting the domain removes
// it too.
dds_entity_t DdsParticipant::Topic(const std::string& name, const dds_topic_descriptor_t* descriptor)
{
  const dds_entity_t topic = dds_create_topic(participant_, descriptor, name.c_str(), nullptr, nullptr);
  Check(topic, "creating topic " + name);
  return topic;
}

// The caller owns the returned QoS and has to free it with dds_delete_qos.
dds_qos_t* DdsParticipant::EndpointQosOf(const MessageType& type, const EndpointQos& qos) const
{
  dds_qos_t* out = dds_create_qos();
  // With autodispose off, a writer that goes away does not dispose its instances at the readers.
  dds_qset_writer_data_lifecycle(out, false);
  dds_qset_history(out, DDS_HISTORY_KEEP_LAST, qos.depth);
  if (qos.reliable)
    dds_qset_reliability(out, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  else
    dds_qset_reliability(out, DDS_RELIABILITY_BEST_EFFORT, 0);
  if (qos.transient_local)
  {
    dds_qset_durability(out, DDS_DURABILITY_TRANSIENT_LOCAL);
    // Cyclone takes the depth it keeps for late joiners from the durability service, so the
    // history depth is repeated here.
    dds_qset_durability_service(out, 0, DDS_HISTORY_KEEP_LAST, qos.depth, DDS_LENGTH_UNLIMITED, DDS_LENGTH_UNLIMITED,
                                DDS_LENGTH_UNLIMITED);
  }
  else
    dds_qset_durability(out, DDS_DURABILITY_VOLATILE);
  // ROS 2 peers speak plain CDR: XCDR1, never XCDR2.
  const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
  dds_qset_data_representation(out, 1, &xcdr1);
  if (distro_.type_hashes && type.type_hash)
  {
    const std::string user_data = std::string("typehash=") + type.type_hash + ";";
    dds_qset_userdata(out, user_data.data(), user_data.size());
  }
  return out;
}

dds_entity_t DdsParticipant::Endpoint(bool reader, const std::string& topic, const MessageType& type,
                                      const EndpointQos& qos)
{
  dds_qos_t* endpoint_qos = EndpointQosOf(type, qos);
  const dds_entity_t dds_topic = Topic(topic, type.descriptor);
  const dds_entity_t endpoint = reader ? dds_create_reader(participant_, dds_topic, endpoint_qos, nullptr)
                                       : dds_create_writer(participant_, dds_topic, endpoint_qos, nullptr);
  dds_delete_qos(endpoint_qos);
  // The handle is recorded only past this check, so a failed endpoint never reaches an
  // announcement.
  Check(endpoint, (reader ? "subscribing to " : "publishing ") + topic);
  (reader ? readers_ : writers_).push_back(endpoint);
  return endpoint;
}

dds_entity_t DdsParticipant::Reader(const std::string& topic, const MessageType& type, const EndpointQos& qos)
{
  return Endpoint(true, topic, type, qos);
}

dds_entity_t DdsParticipant::Writer(const std::string& topic, const MessageType& type, const EndpointQos& qos)
{
  return Endpoint(false, topic, type, qos);
}

void DdsParticipant::AnnounceNode(const NodeName& node)
{
  if (distro_.gid_size == 24)
    Announce<rmw_dds_common_humble_dds__ParticipantEntitiesInfo_, rmw_dds_common_humble_dds__NodeEntitiesInfo_,
             rmw_dds_common_humble_dds__Gid_>(discovery_writer_, participant_, node, readers_, writers_);
  else
    Announce<rmw_dds_common_msg_dds__ParticipantEntitiesInfo_, rmw_dds_common_msg_dds__NodeEntitiesInfo_,
             rmw_dds_common_msg_dds__Gid_>(discovery_writer_, participant_, node, readers_, writers_);
}

std::vector<std::string> DdsParticipant::PublishedTopics(const MessageType& type)
{
  // Made on first use and then kept. If creation fails, nothing is thrown: the read below fails
  // too, the list comes back empty, and the next call tries again.
  if (publications_ <= 0)
    publications_ = dds_create_reader(participant_, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr);
  std::vector<std::string> topics;
  constexpr int kBatch = 64;
  // Null pointers ask dds_read to lend its own samples, which dds_return_loan gives back below.
  void* samples[kBatch] = {};
  dds_sample_info_t infos[kBatch];
  // Reading, unlike taking, leaves the samples in the reader, so later calls see them again. One
  // call looks at no more than 64.
  const dds_return_t count = dds_read(publications_, samples, infos, kBatch, kBatch);
  for (dds_return_t i = 0; i < count; ++i)
  {
    const auto* endpoint = static_cast<const dds_builtintopic_endpoint_t*>(samples[i]);
    if (!infos[i].valid_data || infos[i].instance_state != DDS_IST_ALIVE || !endpoint->topic_name ||
        !endpoint->type_name || std::strcmp(endpoint->type_name, type.descriptor->m_typename) != 0 ||
        std::strncmp(endpoint->topic_name, "rt/", 3) != 0)
      continue;
    // The node's own writers are not what the user is looking for.
    dds_guid_t own;
    // The first 12 bytes of a GUID are shared by everything in one participant; the last four tell
    // its entities apart.
    if (dds_get_guid(participant_, &own) == 0 && std::memcmp(own.v, endpoint->participant_key.v, 12) == 0)
      continue;
    // Skips "rt" but keeps the slash: rt/points_raw becomes /points_raw. The string is a copy, so
    // it outlives the loan.
    topics.push_back(endpoint->topic_name + 2);
  }
  if (count > 0)
    dds_return_loan(publications_, samples, count);
  // Several writers on one topic give repeats, and std::unique drops only neighbours, hence the
  // sort first.
  std::sort(topics.begin(), topics.end());
  topics.erase(std::unique(topics.begin(), topics.end()), topics.end());
  return topics;
}
}  // namespace ostrel_ros2
