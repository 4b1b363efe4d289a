/*
 * Builds the running node from the command line and the environment, and drives one turn of it.
 * StartNode parses the arguments, applies and checks the parameters, resolves the topics, creates
 * the DDS endpoints and last the calibration that uses them; a stage that refuses leaves the
 * returned node null. SpinOnce then hands clouds from the two readers to the calibration, whose
 * callbacks write through the same LiveNode. Index 0 is the parent and 1 the child in the topics,
 * the readers and AddCloud alike.
 */
#include "node_setup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "dds_config.h"
#include "ostrel/core/config.h"
#include "ostrel/core/registration/describe_registration.h"
#include "parameter_values.h"
#include "ros_arguments.h"

namespace ostrel_ros2
{
namespace
{
// Both names go to DdsTopicName without ResolveTopic, so neither the namespace nor a remapping
// moves them: under /robot the clouds still go out on /points_calibrated.
constexpr char kCalibratedTopic[] = "/points_calibrated";
constexpr char kStaticTfTopic[] = "/tf_static";

std::vector<std::string> Arguments(int argc, char** argv)
{
  return std::vector<std::string>(argv + 1, argv + argc);
}

// The topic a topic parameter names, resolved as ROS 2 resolves it; a name it refuses is the parameter's refusal.
std::string SubscribedTopic(const char* parameter, const std::string& topic, const NodeName& node)
{
  try
  {
    return ResolveTopic(topic, node);
  }
  catch (const std::invalid_argument& error)
  {
    throw std::invalid_argument(std::string("Invalid parameter ") + parameter + ": " + error.what());
  }
}

void WarnIfOneTopic(const RosLog& log, const std::string& parent, const std::string& child)
{
  // Resolved names are compared, so in namespace / the spellings "points" and "/points" count as
  // one topic. The node still starts.
  if (parent == child)
    log.Warn("points_parent_src and points_child_src both resolve to " + parent +
             ": every cloud would be paired with itself, and that cannot be calibrated. Set them to the two "
             "LiDARs' topics (ros2 run ostrel ostrel_ros2_node --ros-args -p points_parent_src:=... "
             "-p points_child_src:=...).");
}

// The two cloud subscriptions, /points_calibrated, /tf_static with publish_tf, and the node's announcement.
void SetUpEndpoints(const ostrel::FrontendSettings& settings, const NodeName& name, const std::string topics[2],
                    LiveNode& node)
{
  const RosLog& log = node.log;
  DdsParticipant& participant = node.participant;
  node.waitset = dds_create_waitset(participant.handle());
  for (int index = 0; index < 2; ++index)
  {
    node.cloud_readers[index] = participant.Reader(DdsTopicName(topics[index]), kPointCloud2Type, kSensorDataQos);
    // DDS_ANY_STATE holds while the reader has a sample, read or not, so a cloud left in the
    // reader would make the next wait return at once.
    const dds_entity_t condition = dds_create_readcondition(node.cloud_readers[index], DDS_ANY_STATE);
    dds_waitset_attach(node.waitset, condition, index);
    log.Info("Subscribing to... " + topics[index]);
  }
  node.cloud_writer = participant.Writer(DdsTopicName(kCalibratedTopic), kPointCloud2Type, kLatestReliableQos);
  log.Info(std::string("Publishing PointCloud to... ") + kCalibratedTopic);
  WarnIfOneTopic(log, topics[0], topics[1]);
  if (settings.publish_tf)
    node.tf_writer = participant.Writer(DdsTopicName(kStaticTfTopic), kTfMessageType, kStaticTfQos);
  participant.AnnounceNode(name);
}
}  // namespace

// The endpoints stay 0 and calibration stays null here; SetUpEndpoints and StartNode fill them
// before SpinOnce may run.
LiveNode::LiveNode(const std::string& logger, std::uint32_t domain_id, const std::string& config_xml,
                   const Distro& distro)
  : log(logger), participant(domain_id, config_xml, distro)
{
}

void LiveNode::SpinOnce()
{
  dds_attach_t triggered[2];
  // The 100 ms limit lets the main loop look at its stop flag and the pairing check run when no
  // cloud comes. Both readers are tried whatever woke the wait.
  dds_waitset_wait(waitset, triggered, 2, DDS_MSECS(100));
  for (int index = 0; index < 2; ++index)
    for (const ostrel::CloudMessage::ConstPtr& cloud : TakeClouds(cloud_readers[index]))
      calibration->AddCloud(index, cloud);
  const auto now = std::chrono::steady_clock::now();
  if (now >= next_check)
  {
    calibration->CheckPairing();
    // Counted from now, not from the missed deadline, so a turn held up by a long registration is
    // followed by one check, not a run of them.
    next_check = now + std::chrono::milliseconds(static_cast<int>(LiveCalibration::kCheckSeconds * 1000));
  }
}

NodeStart StartNode(int argc, char** argv)
{
  NodeStart start;
  // Failure is assumed, so an early return needs no status of its own; --help and the end of the
  // function set 0.
  start.exit_status = 1;
  RosArguments arguments;
  try
  {
    arguments = ParseArguments(Arguments(argc, argv), std::getenv("ROS_DISTRO"));
  }
  catch (const ArgumentError& error)
  {
    // The log is named after the node, and a failed parse gives no name, so this goes straight to
    // standard error.
    std::fprintf(stderr, "ostrel_ros2_node: %s\n%s", error.what(), Usage().c_str());
    return start;
  }
  if (arguments.help)
  {
    std::printf("%s", Usage().c_str());
    start.exit_status = 0;
    return start;
  }
  const RosLog log(LoggerName(arguments.node));
  ostrel::FrontendSettings settings;
  const AppliedParameters applied = ApplyParameters(arguments.parameters, settings);
  // Logged before the refusal is looked at, so the user sees the values up to the one that stopped
  // the start.
  log.Lines(applied.lines);
  // A value PCL cannot work with would still run and print a calibration that means nothing.
  const std::string problem = applied.refusal.empty() ? ostrel::FindSettingsProblem(settings) : applied.refusal;
  if (!problem.empty())
  {
    log.Error(problem);
    return start;
  }
  std::string topics[2];
  const MiddlewareConfig config = ComposeConfig(std::getenv);
  try
  {
    topics[0] = SubscribedTopic("points_parent_src", settings.points_parent_src, arguments.node);
    topics[1] = SubscribedTopic("points_child_src", settings.points_child_src, arguments.node);
    const std::string capped = ostrel::ThreadCapNote("Parameter ndt_threads", settings.config.ndt_threads);
    if (!capped.empty())
      log.Warn(capped);
    if (!config.problem.empty())
      throw std::invalid_argument(config.problem);
    const std::uint32_t domain_id = DomainId(std::getenv("ROS_DOMAIN_ID"));
    if (config.shipped)
    {
      const std::string note = ReceiveBufferNote(ReadRmemMax());
      if (!note.empty())
        log.Warn(note);
    }
    start.node.reset(new LiveNode(LoggerName(arguments.node), domain_id, config.xml, DistroOf(arguments.distro)));
    SetUpEndpoints(settings, arguments.node, topics, *start.node);
  }
  catch (const std::exception& error)
  {
    log.Error(error.what());
    // Drops a node that was only partly set up: a null node is what tells main to exit.
    start.node.reset();
    return start;
  }
  // The callbacks below keep this reference. The LiveNode is on the heap, so it stays in place
  // when `start` is returned.
  LiveNode& node = *start.node;

  LiveOutputs outputs;
  outputs.publish_cloud = [&node](const ostrel::CloudMessage& cloud) { WriteCloud(node.cloud_writer, cloud); };
  if (node.tf_writer)
    outputs.publish_transforms = [&node](const std::vector<StampedTransform>& transforms) {
      WriteTransforms(node.tf_writer, transforms);
    };
  outputs.known_cloud_topics = [&node]() {
    std::vector<std::string> topics = node.participant.PublishedTopics(kPointCloud2Type);
    // The node's own output has the same type and could otherwise turn up among the known cloud
    // topics.
    topics.erase(std::remove(topics.begin(), topics.end(), kCalibratedTopic), topics.end());
    return topics;
  };
  node.calibration.reset(new LiveCalibration(settings, node.log, outputs, topics[0], topics[1]));
  // A default time_point is the clock's epoch, which would make the first check due at once.
  node.next_check = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<int>(LiveCalibration::kCheckSeconds * 1000));
  start.exit_status = 0;
  return start;
}
}  // namespace ostrel_ros2
