// The pure pieces of the node: report text, parameter checks and the checks
// and conversion of incoming clouds.
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include <fstream>

#include <Eigen/Geometry>

#include "ostrel/core/estimate_quality.h"
#include "ostrel/incoming_cloud.h"
#include "ostrel/core/config.h"
#include "ostrel/core/pose.h"
#include "ostrel/core/report.h"
#include "ostrel/core/result_file.h"

namespace
{
Eigen::Matrix4f Translation(float x, float y, float z)
{
  Eigen::Matrix4f matrix = Eigen::Matrix4f::Identity();
  matrix.block<3, 1>(0, 3) << x, y, z;
  return matrix;
}

std::string TransformReport(const Eigen::Matrix4f& matrix, const std::string& parent = "velodyne",
                            const std::string& child = "lidar_rear")
{
  std::ostringstream out;
  ostrel::WriteTransformReport(out, matrix, parent, child);
  return out.str();
}

std::string CommandLine(const Eigen::Matrix4f& matrix, const std::string& parent, const std::string& child)
{
  std::istringstream report(TransformReport(matrix, parent, child));
  std::string line;
  std::getline(report, line);
  std::getline(report, line);
  return line;
}

TEST(Report, TransformBlockUsesOneColumnWidthPerObject)
{
  Eigen::Matrix4f matrix = Translation(2.5f, -1.0f, 0.75f);
  EXPECT_EQ(TransformReport(matrix),
            "This transformation can be replicated using:\n"
            "rosrun tf static_transform_publisher  2.5   -1 0.75  0 -0  0 /velodyne /lidar_rear 10\n"
            "Corresponding transformation matrix:\n"
            "\n"
            "   1    0    0  2.5\n"
            "   0    1    0   -1\n"
            "   0    0    1 0.75\n"
            "   0    0    0    1\n"
            "\n");
}

TEST(Report, CommandLineFormatsEachRowOnItsOwn)
{
  struct Case
  {
    Eigen::Vector3f translation;
    const char* expected_translation;
  };
  const Case cases[] = {
      {{1.5f, -0.25f, 0.0f}, "  1.5 -0.25     0"},
      {{-0.0f, 1.0f, 2.0f}, "-0  1  2"},                       // negative zero counts two characters
      {{0.00001f, 1.0f, 2.0f}, "1e-05     1     2"},           // scientific below 1e-4 widens the row
      {{1234567.0f, 0.5f, 0.0f}, "1.23457e+06         0.5           0"},
      {{0.123456789f, 10.0f, 3.0f}, "0.123457       10        3"},  // six significant digits
  };
  for (const Case& c : cases)
  {
    const Eigen::Matrix4f matrix = Translation(c.translation.x(), c.translation.y(), c.translation.z());
    EXPECT_EQ(CommandLine(matrix, "p", "c"),
              std::string("rosrun tf static_transform_publisher ") + c.expected_translation + "  0 -0  0 /p /c 10");
  }
}

TEST(Report, AnglesComeInYawPitchRollOrder)
{
  const float yaw = 0.3f, pitch = -0.2f, roll = 0.1f;
  const Eigen::Matrix4f matrix = ostrel::PoseMatrix({0.0, 0.0, 0.0, roll, pitch, yaw});
  std::istringstream line(CommandLine(matrix, "p", "c"));
  std::string word;
  std::vector<std::string> words;
  while (line >> word)
    words.push_back(word);
  ASSERT_EQ(words.size(), 12u);
  EXPECT_NEAR(std::stof(words[6]), yaw, 1e-5);
  EXPECT_NEAR(std::stof(words[7]), pitch, 1e-5);
  EXPECT_NEAR(std::stof(words[8]), roll, 1e-5);
}

TEST(Report, FrameNamesInTheCommandLine)
{
  // Eigen takes the identity's pitch as -0, which widens the angle row.
  const Eigen::Matrix4f identity = Eigen::Matrix4f::Identity();
  EXPECT_EQ(CommandLine(identity, "/base", "rear"), "rosrun tf static_transform_publisher 0 0 0  0 -0  0 //base /rear 10");
  EXPECT_EQ(CommandLine(identity, "", "rear"), "rosrun tf static_transform_publisher 0 0 0  0 -0  0 / /rear 10");
  // Frame ids come off the network and the line is pasted into a shell.
  EXPECT_EQ(CommandLine(identity, "a; rm -rf ~", "it's"),
            "rosrun tf static_transform_publisher 0 0 0  0 -0  0 '/a; rm -rf ~' '/it'\\''s' 10");
}

TEST(Report, RegistrationSummary)
{
  std::ostringstream out;
  ostrel::WriteRegistrationSummary(out, true, 0.0123456789, 2.0, "velodyne", "lidar_rear");
  ostrel::WriteRegistrationSummary(out, false, 1234567.0, 0.00001, "", "");
  EXPECT_EQ(out.str(),
            "Normal Distributions Transform converged:1 score: 0.0123457 prob:2\n"
            "transformation from lidar_rear to velodyne\n"
            "Normal Distributions Transform converged:0 score: 1.23457e+06 prob:1e-05\n"
            "transformation from  to \n");
}

TEST(Parameters, FiniteAndPositiveWhereRequired)
{
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ostrel::CheckParameter("voxel_size", 0.1, true), "");
  EXPECT_EQ(ostrel::CheckParameter("x", -3.0, false), "");
  EXPECT_EQ(ostrel::CheckParameter("voxel_size", 0.0, true),
            "Invalid parameter voxel_size: 0 (must be a finite number above 0)");
  EXPECT_EQ(ostrel::CheckParameter("yaw", -inf, false), "Invalid parameter yaw: -inf (must be a finite number)");
  EXPECT_NE(ostrel::CheckParameter("z", std::nan(""), false), "");
}

// --- incoming clouds -----------------------------------------------------------------------------

sensor_msgs::PointField Field(const std::string& name, std::uint32_t offset, std::uint8_t datatype = 7,
                              std::uint32_t count = 1)
{
  sensor_msgs::PointField field;
  field.name = name;
  field.offset = offset;
  field.datatype = datatype;
  field.count = count;
  return field;
}

// A packed x y z intensity cloud, 16 bytes a point.
sensor_msgs::PointCloud2 PackedCloud(const std::vector<std::vector<float>>& points, std::uint32_t height = 1)
{
  sensor_msgs::PointCloud2 msg;
  msg.header.frame_id = "lidar";
  msg.header.stamp.fromNSec(1500000123456ull);
  msg.height = height;
  msg.width = points.size() / height;
  msg.fields = {Field("x", 0), Field("y", 4), Field("z", 8), Field("intensity", 12)};
  msg.point_step = 16;
  msg.row_step = 16 * msg.width;
  msg.is_dense = 1;
  for (const auto& point : points)
  {
    const std::size_t at = msg.data.size();
    msg.data.resize(at + 16);
    std::memcpy(&msg.data[at], point.data(), 16);
  }
  return msg;
}

const std::vector<std::vector<float>> kTwoPoints = {{1, 2, 3, 40}, {-1, -2, -3, 50}};

TEST(IncomingCloud, DefectsThatWouldReadOutsideDataOrLoseCoordinates)
{
  struct Case
  {
    const char* what;
    void (*spoil)(sensor_msgs::PointCloud2&);
    const char* reason;
  };
  const Case cases[] = {
      {"short data", [](sensor_msgs::PointCloud2& m) { m.data.pop_back(); },
       "data holds 31 bytes but row_step 32 x height 1 needs 32"},
      {"height beyond data", [](sensor_msgs::PointCloud2& m) { m.height = 3; },
       "data holds 32 bytes but row_step 32 x height 3 needs 96"},
      {"row_step below width", [](sensor_msgs::PointCloud2& m) { m.row_step = 16; },
       "row_step 16 is below point_step 16 x width 2"},
      {"field past point_step", [](sensor_msgs::PointCloud2& m) { m.fields[3].offset = 13; },
       "field 'intensity' ends at byte 17, beyond point_step 16"},
      {"huge count", [](sensor_msgs::PointCloud2& m) { m.fields.push_back(Field("ring", 0, 4, 4000000000u)); },
       "field 'ring' ends at byte 8000000000, beyond point_step 16"},
      {"no x", [](sensor_msgs::PointCloud2& m) { m.fields[0].name = "X"; },
       "field 'x' is missing or not FLOAT32 with count 1"},
      {"y as double", [](sensor_msgs::PointCloud2& m) { m.fields[1].datatype = 8; },
       "field 'y' is missing or not FLOAT32 with count 1"},
      {"z of count 0", [](sensor_msgs::PointCloud2& m) { m.fields[2].count = 0; },
       "field 'z' is missing or not FLOAT32 with count 1"},
      {"z of count 2", [](sensor_msgs::PointCloud2& m) { m.fields[2].count = 2; },
       "field 'z' is missing or not FLOAT32 with count 1"},
      {"z of count 3", [](sensor_msgs::PointCloud2& m) { m.fields[2].count = 3; },
       "field 'z' ends at byte 20, beyond point_step 16"},
  };
  EXPECT_EQ(ostrel::FindMessageDefect(PackedCloud(kTwoPoints)), "");
  for (const Case& c : cases)
  {
    sensor_msgs::PointCloud2 msg = PackedCloud(kTwoPoints);
    c.spoil(msg);
    EXPECT_EQ(ostrel::FindMessageDefect(msg), c.reason) << c.what;
    pcl::PointCloud<pcl::PointXYZI> cloud;
    EXPECT_EQ(ostrel::ConvertIncomingCloud(msg, cloud, false), std::string("is malformed: ") + c.reason) << c.what;
  }
}

TEST(IncomingCloud, ConversionKeepsValuesHeaderAndLayoutRules)
{
  sensor_msgs::PointCloud2 msg = PackedCloud(kTwoPoints);
  msg.fields[3].datatype = 2;  // intensity of another type only costs the intensities
  pcl::PointCloud<pcl::PointXYZI> cloud;
  ASSERT_EQ(ostrel::ConvertIncomingCloud(msg, cloud, true), "");
  ASSERT_EQ(cloud.size(), 2u);
  EXPECT_EQ(cloud.header.stamp, 1500000123u);  // whole microseconds
  EXPECT_EQ(cloud.header.frame_id, "lidar");
  EXPECT_EQ(cloud[1].x, -1.0f);
  EXPECT_EQ(cloud[1].z, -3.0f);
  EXPECT_EQ(cloud[1].intensity, 0.0f);
  EXPECT_TRUE(cloud.is_dense);
}

TEST(IncomingCloud, NonFiniteAndEmptyClouds)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  pcl::PointCloud<pcl::PointXYZI> cloud;

  // An organized cloud that claims density while carrying missing returns.
  sensor_msgs::PointCloud2 organized = PackedCloud({{1, 2, 3, 4}, {nan, nan, nan, 0}, {5, 6, 7, 8}, {9, 1, 2, 3}}, 2);
  EXPECT_EQ(ostrel::ConvertIncomingCloud(organized, cloud, true), "");
  EXPECT_EQ(cloud.height, 2u);
  EXPECT_FALSE(cloud.is_dense);
  EXPECT_EQ(ostrel::CountFinitePoints(cloud), 3u);

  const sensor_msgs::PointCloud2 all_missing = PackedCloud({{nan, 0, 0, 1}, {0, 0, INFINITY, 1}});
  EXPECT_EQ(ostrel::ConvertIncomingCloud(all_missing, cloud, true), "has no finite points");
  EXPECT_EQ(ostrel::ConvertIncomingCloud(all_missing, cloud, false), "");
  EXPECT_FALSE(cloud.is_dense);

  const sensor_msgs::PointCloud2 empty = PackedCloud({});
  EXPECT_EQ(ostrel::ConvertIncomingCloud(empty, cloud, true), "is empty");
  EXPECT_EQ(ostrel::ConvertIncomingCloud(empty, cloud, false), "");
}
// --- quality of the mean and the saved result ---------------------------------------------------

Eigen::Matrix4f Pose(float x, float yaw)
{
  return ostrel::PoseMatrix({x, 0.5, 0.25, 0.0, 0.0, yaw});
}

TEST(EstimateQuality, SpreadOfTranslationAndRotation)
{
  const float degree = static_cast<float>(M_PI / 180.0);
  // x alternates 1 cm around 1 m, yaw 0.1 deg around 10 deg; one run did not converge.
  ostrel::WindowEstimates estimates;
  for (int i = 0; i < 10; ++i)
    estimates.push_back({Pose(i % 2 ? 1.01f : 0.99f, (i % 2 ? 10.1f : 9.9f) * degree), i != 3, 0.5 * i});
  const ostrel::EstimateSpread spread = ostrel::MeasureSpread(estimates);
  EXPECT_EQ(spread.estimates, 10);
  EXPECT_EQ(spread.converged, 9);
  EXPECT_NEAR(spread.mean_fitness_score, 2.25, 1e-9);
  EXPECT_NEAR(spread.translation_stddev_cm.x(), 1.0, 1e-3);
  EXPECT_NEAR(spread.translation_stddev_cm.y(), 0.0, 1e-4);
  EXPECT_NEAR(spread.rotation_rms_deg, 0.1, 1e-3);
  EXPECT_TRUE(ostrel::IsTrustworthy(spread));
  EXPECT_EQ(ostrel::DescribeSpread(spread),
            "Averaged 10 estimates: spread x 1.00 cm, y 0.00 cm, z 0.00 cm, rotation 0.100 deg; 9 of 10 converged; "
            "mean fitness score 2.25");

  ostrel::EstimateSpread loose = spread;
  loose.translation_stddev_cm.z() = 2.5;
  EXPECT_FALSE(ostrel::IsTrustworthy(loose));
  loose = spread;
  loose.rotation_rms_deg = 0.25;
  EXPECT_FALSE(ostrel::IsTrustworthy(loose));
}

// The number after "KEY: " in a YAML text.
double YamlNumber(const std::string& text, const std::string& key)
{
  const std::size_t at = text.find("\n" + key + ": ");
  return at == std::string::npos ? std::nan("") : std::strtod(text.c_str() + at + key.size() + 3, nullptr);
}

TEST(ResultFile, ContentAndAtomicReplacement)
{
  ostrel::CalibrationResult result{"lidar_top", "lidar_rear", Pose(1.2f, 0.2f), {}, {}};
  result.spread.estimates = 49;
  result.verdict.pass = true;
  result.verdict.reasons = {"fits \"well\""};
  result.verdict.evidence.inlier_share = 0.5;
  result.verdict.evidence.observed_share = 0.25;
  const std::string text = ostrel::FormatResult(result);
  EXPECT_NE(text.find("parent_frame: \"lidar_top\"\nchild_frame: \"lidar_rear\"\nx: 1.20000005\ny: 0.5\nz: 0.25\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("yaw: 0.199999995\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  trustworthy: true\nverdict:\n  pass: true\n  reasons:\n    - \"fits \\\"well\\\"\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    observed_share: 0.25\n    inlier_share: 0.5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("launch: \"<node pkg=\\\"ostrel\\\" type=\\\"static_transform_publisher\\\" "
                      "name=\\\"ostrel_lidar_rear\\\" args=\\\"1.20000005 0.5 0.25 0 0 0.0998334"),
            std::string::npos)
      << text;
  result.verdict.pass = false;
  EXPECT_NE(ostrel::FormatResult(result).find("  trustworthy: false\nverdict:\n  pass: false\n"), std::string::npos);

  char directory[] = "/tmp/ostrel-unit-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string path = std::string(directory) + "/result.yaml";
  EXPECT_EQ(ostrel::WriteFileAtomically(path, "first\n"), "");
  EXPECT_EQ(ostrel::WriteFileAtomically(path, text), "");
  std::ifstream saved(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), text);
  EXPECT_EQ(ostrel::WriteFileAtomically(std::string(directory) + "/missing/result.yaml", text),
            "No such file or directory");
}

TEST(ResultFile, AnglesOnTheBranchOfSmallPitch)
{
  // A yaw beyond 90 deg, where a plain Euler decomposition answers with pitch beyond 90 deg.
  ostrel::Pose pose;
  pose.roll = 0.1;
  pose.pitch = -0.3;
  pose.yaw = -2.0;
  const std::string text = ostrel::FormatResult({"a", "b", ostrel::PoseMatrix(pose), {}, {}});
  EXPECT_NEAR(YamlNumber(text, "roll"), 0.1, 1e-6) << text;
  EXPECT_NEAR(YamlNumber(text, "pitch"), -0.3, 1e-6) << text;
  EXPECT_NEAR(YamlNumber(text, "yaw"), -2.0, 1e-6) << text;
}
}  // namespace
