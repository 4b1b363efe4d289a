// The ROS 2 node's pure parts: names as ROS 2 resolves them, its command line, and the middleware
// configuration it forms from the environment. The wire itself is test_ros2_node.py's.
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "dds_config.h"
#include "dds_graph.h"
#include "names.h"
#include "ros_arguments.h"

namespace ostrel_ros2
{
namespace
{
// The node's own name keeps NodeName's default, which the expected strings below show as "ostrel":
// "~/points" in "/robot" becomes "/robot/ostrel/points".
NodeName Node(const std::string& name_space, std::vector<Remap> remaps = {})
{
  NodeName node;
  node.name_space = name_space;
  node.remaps = std::move(remaps);
  return node;
}

TEST(Ros2Names, ResolveAsRos2Does)
{
  struct Case
  {
    std::string name, name_space;
    // A remap is {node, from, to}. An empty node applies to this one; "other_node" leaves "points"
    // alone, while "ostrel" turns it into "/mine".
    std::vector<Remap> remaps;
    std::string resolved;
  };
  // A rule's left side matches whether it is written relative or fully resolved, and its right
  // side is resolved in turn: "/robot/points" remapped to "front" in "/robot" gives
  // "/robot/front". The root name space must add one slash, not two.
  const Case cases[] = {
      {"points", "/", {}, "/points"},
      {"points", "/robot", {}, "/robot/points"},
      {"/lidar/points", "/robot", {}, "/lidar/points"},
      {"~/points", "/robot", {}, "/robot/ostrel/points"},
      {"points", "/robot", {{"", "points", "/velodyne/points"}}, "/velodyne/points"},
      {"points", "/robot", {{"", "/robot/points", "front"}}, "/robot/front"},
      {"points", "/", {{"other_node", "points", "/elsewhere"}}, "/points"},
      {"points", "/", {{"ostrel", "points", "/mine"}}, "/mine"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ResolveTopic(c.name, Node(c.name_space, c.remaps)), c.resolved) << c.name << " in " << c.name_space;
  // The prefix goes straight before the resolved name, whose own leading slash is the separator.
  // Logger names turn slashes into dots and, in the root name space, start without a dot.
  EXPECT_EQ(DdsTopicName("/points_calibrated"), "rt/points_calibrated");
  EXPECT_EQ(LoggerName(Node("/robot/front")), "robot.front.ostrel");
  EXPECT_EQ(LoggerName(Node("/")), "ostrel");
}

TEST(Ros2Names, NamesRos2RefusesAreRefused)
{
  // Each name breaks a rule: nothing at all, a space, a part starting with a digit (the first or a
  // later one), an empty part, a "~" not leading as "~/", or a foreign character.
  for (const std::string name : {"", "a b", "1points", "/lidar/2nd", "/a//b", "points/", "a~b", "~points", "pts:x"})
    EXPECT_THROW(ResolveTopic(name, Node("/")), std::invalid_argument) << name;
  // The name itself is valid here, so the exception can only come from the remap's target, which
  // is held to the same rules.
  EXPECT_THROW(ResolveTopic("points", Node("/", {{"", "points", "bad name"}})), std::invalid_argument);
}

// `distro` is the value used when the arguments name none; left null, "humble" below can only come
// from --ros-distro.
RosArguments Parse(const std::vector<std::string>& args, const char* distro = nullptr)
{
  return ParseArguments(args, distro);
}

TEST(Ros2Arguments, TheRos2CommandLine)
{
  // "__node" and "__ns" set the node's name and name space and are not stored as remaps, so one of
  // the three -r rules is left in `remaps`. The name space given as "robot" gains its slash.
  const RosArguments parsed =
      Parse({"--ros-distro", "humble", "--ros-args", "-p", "x:=1.5", "--param", "result_file:=out.yaml", "-r",
             "__node:=rear", "-r", "__ns:=robot", "-r", "points:=/lidar", "--"});
  EXPECT_EQ(parsed.distro, "humble");
  EXPECT_EQ(parsed.node.name, "rear");
  EXPECT_EQ(parsed.node.name_space, "/robot");
  ASSERT_EQ(parsed.node.remaps.size(), 1u);
  EXPECT_EQ(parsed.node.remaps[0].to, "/lidar");
  ASSERT_EQ(parsed.parameters.size(), 2u);
  EXPECT_EQ(parsed.parameters[0].value.as<double>(), 1.5);
  EXPECT_EQ(parsed.parameters[1].value.as<std::string>(), "out.yaml");
  EXPECT_EQ(Parse({}, "jazzy").distro, "jazzy");
  EXPECT_TRUE(Parse({"--help"}).help);
}

TEST(Ros2Arguments, WhatCannotBeStartedFromIsRefused)
{
  // The parameter flag outside --ros-args is refused although its text is valid. No list may be
  // empty, as the failure message takes `args.back()`.
  const std::vector<std::vector<std::string>> refused = {
      {"--ros-args", "-p"},
      {"--ros-args", "-p", "x=1"},
      {"--ros-args", "-p", "x:=[1"},
      {"--ros-args", "--enclave", "/"},
      {"-p", "x:=1"},
      {"--ros-args", "-r", "__node:=a-b"},
      {"--ros-args", "-r", "__ns:=/a b"},
      {"--ros-args", "--params-file", "/nonexistent.yaml"},
  };
  for (const std::vector<std::string>& args : refused)
    EXPECT_THROW(Parse(args), ArgumentError) << args.back();
}

// A parameters file is YAML as any other of ours: written on Windows, with a document marker and
// comments, it is read; a key given twice is refused with its line, not won by one of them.
TEST(Ros2Arguments, ParametersFilesAreYaml)
{
  struct Case
  {
    std::string text;
    std::string refused;  // empty: read, voxel_size 0.3
  };
  const std::vector<Case> cases = {
      {"---\r\nostrel:  # this node\r\n  ros__parameters: {voxel_size: 0.3}\r\n", ""},
      {"ostrel:\n  ros__parameters:\n    voxel_size: 0.3\n    voxel_size: 0.5\n",
       " line 4: key 'voxel_size' is given twice in one mapping"},
      {"ostrel:\n  ros__parameters: [voxel_size\n", ": not YAML: "},
  };
  const std::string path = testing::TempDir() + "ostrel_params.yaml";
  for (const Case& c : cases)
  {
    // Binary mode keeps the \r\n as given, and the temporary stream closes at the end of the
    // statement, so the file is complete before it is read.
    std::ofstream(path, std::ios::binary) << c.text;
    if (c.refused.empty())
    {
      const std::vector<ParameterSetting> settings = ReadParamsFile(path, Node("/"));
      ASSERT_EQ(settings.size(), 1u) << c.text;
      EXPECT_EQ(settings[0].name, "voxel_size");
      EXPECT_EQ(settings[0].value.as<double>(), 0.3);
      continue;
    }
    try
    {
      ReadParamsFile(path, Node("/"));
      ADD_FAILURE() << "read: " << c.text;
    }
    catch (const ArgumentError& error)
    {
      const std::string said = error.what();
      // `rfind(text, 0) == 0` tests for a prefix: the message must open with the flag and the
      // path, so the user sees which file is meant.
      EXPECT_EQ(said.rfind("--params-file " + path, 0), 0u) << said;
      EXPECT_NE(said.find(c.refused), std::string::npos) << said;
    }
  }
  std::remove(path.c_str());
}

TEST(Ros2Distro, GraphIdentifiersAndTypeHashes)
{
  EXPECT_EQ(DistroOf("humble").gid_size, 24u);
  EXPECT_FALSE(DistroOf("humble").type_hashes);
  // With no distro named, the node takes the later layout: 16 byte identifiers and type hashes.
  for (const std::string later : {"", "iron", "jazzy", "rolling"})
  {
    EXPECT_EQ(DistroOf(later).gid_size, 16u) << later;
    EXPECT_TRUE(DistroOf(later).type_hashes) << later;
  }
}

MiddlewareConfig Compose(const std::map<std::string, std::string>& variables)
{
  // An unset variable gives null, as getenv does, which keeps it apart from one set to nothing.
  // The pointer is into `variables`, which outlives the ComposeConfig call.
  return ComposeConfig([&](const char* name) -> const char* {
    const auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
  });
}

TEST(Ros2Middleware, DiscoveryRangesAsRmwCycloneddsMapsThem)
{
  const MiddlewareConfig plain = Compose({});
  EXPECT_TRUE(plain.shipped && plain.problem.empty());
  EXPECT_EQ(plain.xml, kShippedConfig);
  for (const auto& localhost : std::vector<std::map<std::string, std::string>>{
           {{"ROS_AUTOMATIC_DISCOVERY_RANGE", "LOCALHOST"}}, {{"ROS_LOCALHOST_ONLY", "1"}}})
  {
    const std::string xml = Compose(localhost).xml;
    EXPECT_NE(xml.find("<AllowMulticast>false</AllowMulticast>"), std::string::npos);
    EXPECT_NE(xml.find("<Peer address=\"localhost\"/>"), std::string::npos);
  }
  EXPECT_NE(Compose({{"ROS_AUTOMATIC_DISCOVERY_RANGE", "OFF"}}).xml.find("<Tag>ros_discovery_off_"), std::string::npos);
  EXPECT_EQ(Compose({{"ROS_AUTOMATIC_DISCOVERY_RANGE", "SYSTEM_DEFAULT"}}).xml, kShippedConfig);
  const std::string peers = Compose({{"ROS_STATIC_PEERS", "10.0.0.2;robot.local"}}).xml;
  EXPECT_NE(peers.find("<Peer address=\"10.0.0.2\"/><Peer address=\"robot.local\"/>"), std::string::npos);
  // The user's own configuration is handed over untouched, and `shipped` turns false.
  const MiddlewareConfig own = Compose({{"CYCLONEDDS_URI", "file:///etc/cyclone.xml"}});
  EXPECT_FALSE(own.shipped);
  EXPECT_EQ(own.xml, "file:///etc/cyclone.xml");
  EXPECT_FALSE(Compose({{"ROS_AUTOMATIC_DISCOVERY_RANGE", "ANYWHERE"}}).problem.empty());
  // A peer that would close its XML attribute and add an element is reported as a problem.
  EXPECT_FALSE(Compose({{"ROS_STATIC_PEERS", "a\"/><Peer address=\"b"}}).problem.empty());
}

TEST(Ros2Middleware, DomainAndReceiveBuffer)
{
  // No value means domain 0, and 232 is the highest accepted. The whole text must be a number, so
  // "7x" is refused rather than read as 7.
  EXPECT_EQ(DomainId(nullptr), 0u);
  EXPECT_EQ(DomainId("7"), 7u);
  EXPECT_EQ(DomainId("232"), 232u);
  for (const char* bad : {"233", "-1", "seven", "7x"})
    EXPECT_THROW(DomainId(bad), std::invalid_argument) << bad;
  EXPECT_NE(ReceiveBufferNote(212992).find("sudo sysctl -w net.core.rmem_max="), std::string::npos);
  // A buffer exactly as large as the shipped configuration asks for needs no advice, nor does the
  // negative size below.
  EXPECT_EQ(ReceiveBufferNote(kShippedReceiveBuffer), "");
  EXPECT_EQ(ReceiveBufferNote(-1), "");
}
}  // namespace
}  // namespace ostrel_ros2
