// The pure pieces of the node: report text, parameter checks and the checks
// and conversion of incoming clouds.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <Eigen/Geometry>

#include "ostrel/core/bounds.h"
#include "ostrel/core/config.h"
#include "ostrel/core/describe_estimate_quality.h"
#include "ostrel/core/estimate_quality.h"
#include "ostrel/core/pose.h"
#include "ostrel/core/result/describe_result.h"
#include "ostrel/core/result/report.h"
#include "ostrel/core/result/result_file.h"
#include "ostrel/core/schedule/frame_stack.h"
#include "ostrel/core/verdict/describe_verdict.h"
#include "ostrel/core/verdict/verdict.h"
#include "ostrel/frontend/cloud_pairing.h"
#include "ostrel/frontend/incoming_cloud.h"
#include "ostrel/frontend/parameter_docs.h"
#include "ostrel/frontend/parameters.h"

namespace
{
// Rotation stays the identity, so the angles in a report of this matrix are zeros and a case can
// look at the translation alone.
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
  // The first getline takes the report's heading and the second overwrites it with the command,
  // which is returned without its newline.
  std::getline(report, line);
  std::getline(report, line);
  return line;
}

TEST(Report, TransformBlockUsesOneColumnWidthPerObject)
{
  Eigen::Matrix4f matrix = Translation(2.5f, -1.0f, 0.75f);
  // Numbers are padded to the widest of their own group. "0.75" makes the translation four
  // characters wide, "-0" makes the angles two wide, and the matrix is four wide throughout, so
  // the double space after "publisher" is a separator and the padding of "2.5".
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
  // The width is found per command: "-0.25" has five characters, so 1.5 becomes "  1.5" and 0
  // becomes "    0". The angles after it keep their own width of two in each case.
  const Case cases[] = {
      {{1.5f, -0.25f, 0.0f}, "  1.5 -0.25     0"},
      {{-0.0f, 1.0f, 2.0f}, "-0  1  2"},              // negative zero counts two characters
      {{0.00001f, 1.0f, 2.0f}, "1e-05     1     2"},  // scientific below 1e-4 widens the row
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
  // Twelve words: three for the program, then x y z, yaw pitch roll, the two frames and the
  // period. The angles are thus words 6 to 8, and the count is asserted before they are indexed.
  ASSERT_EQ(words.size(), 12u);
  // The line carries six significant digits of a float, so the angles are compared within 1e-5
  // rather than exactly.
  EXPECT_NEAR(std::stof(words[6]), yaw, 1e-5);
  EXPECT_NEAR(std::stof(words[7]), pitch, 1e-5);
  EXPECT_NEAR(std::stof(words[8]), roll, 1e-5);
}

TEST(Report, FrameNamesInTheCommandLine)
{
  // Eigen takes the identity's pitch as -0, which widens the angle row.
  const Eigen::Matrix4f identity = Eigen::Matrix4f::Identity();
  // The slash is put before the name without looking at it: "/base" becomes "//base", and an empty
  // name becomes a bare "/". Names of plain characters stay unquoted.
  EXPECT_EQ(CommandLine(identity, "/base", "rear"),
            "rosrun tf static_transform_publisher 0 0 0  0 -0  0 //base /rear 10");
  EXPECT_EQ(CommandLine(identity, "", "rear"), "rosrun tf static_transform_publisher 0 0 0  0 -0  0 / /rear 10");
  // Frame ids come off the network and the line is pasted into a shell.
  EXPECT_EQ(CommandLine(identity, "a; rm -rf ~", "it's"),
            "rosrun tf static_transform_publisher 0 0 0  0 -0  0 '/a; rm -rf ~' '/it'\\''s' 10");
}

TEST(Report, RegistrationSummary)
{
  std::ostringstream out;
  // The arguments are parent then child, while the text reads from child to parent. Swapping
  // either would turn the stated direction round.
  ostrel::WriteRegistrationSummary(out, true, 0.0123456789, 2.0, "velodyne", "lidar_rear");
  // A run that did not converge is still written, as 0, with its score. Both numbers use six
  // significant digits, so 1234567 shows as 1.23457e+06, and empty names leave their places blank.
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
  // An empty string means the value is usable. The last argument asks for a number above 0: with
  // it 0 is refused, without it -3 passes and infinity or NaN still does not.
  EXPECT_EQ(ostrel::CheckParameter("voxel_size", 0.1, true), "");
  EXPECT_EQ(ostrel::CheckParameter("x", -3.0, false), "");
  EXPECT_EQ(ostrel::CheckParameter("voxel_size", 0.0, true),
            "Invalid parameter voxel_size: 0 (must be a finite number above 0)");
  EXPECT_EQ(ostrel::CheckParameter("yaw", -inf, false), "Invalid parameter yaw: -inf (must be a finite number)");
  EXPECT_NE(ostrel::CheckParameter("z", std::nan(""), false), "");
}

// --- incoming clouds -----------------------------------------------------------------------------

ostrel::CloudField Field(const std::string& name, std::uint32_t offset, std::uint8_t datatype = 7,
                         std::uint32_t count = 1)
{
  // Datatype 7 is FLOAT32 in the PointField numbering, the type x, y and z must have. The cases
  // below use other codes to spoil a field.
  return {name, offset, datatype, count};
}

// A packed x y z intensity cloud, 16 bytes a point.
ostrel::CloudMessage PackedCloud(const std::vector<std::vector<float>>& points, std::uint32_t height = 1)
{
  ostrel::CloudMessage msg;
  msg.frame_id = "lidar";
  // The stamp is in nanoseconds and no whole number of microseconds, so the conversion test can
  // see the last three digits cut: 1500000123456 becomes 1500000123.
  msg.stamp_ns = 1500000123456;
  msg.height = height;
  // The number of points must be a multiple of `height`: four points at height 2 give width 2 and
  // a row_step of 32.
  msg.width = points.size() / height;
  msg.fields = {Field("x", 0), Field("y", 4), Field("z", 8), Field("intensity", 12)};
  msg.point_step = 16;
  msg.row_step = 16 * msg.width;
  // Density is claimed whatever the points hold, so a cloud with NaN in it tests that the
  // conversion looks for itself.
  msg.is_dense = true;
  for (const auto& point : points)
  {
    const std::size_t at = msg.data.size();
    msg.data.resize(at + 16);
    // Sixteen bytes are copied from each point, so every inner vector must hold at least four
    // floats.
    std::memcpy(&msg.data[at], point.data(), 16);
  }
  return msg;
}

// Two points of 16 bytes make width 2, row_step 32 and 32 bytes of data. The figures in the
// refusals below are worked from these.
const std::vector<std::vector<float>> kTwoPoints = {{1, 2, 3, 40}, {-1, -2, -3, 50}};

TEST(IncomingCloud, DefectsThatWouldReadOutsideDataOrLoseCoordinates)
{
  struct Case
  {
    const char* what;
    // A plain function pointer is enough, since the lambdas capture nothing: each gets a fresh
    // valid message and spoils one thing in it.
    void (*spoil)(ostrel::CloudMessage&);
    const char* reason;
  };
  // The figures follow from the layout: height 3 needs 3 x 32 = 96 bytes, and an intensity at
  // offset 13 ends at 13 + 4 = 17. The huge count gives 2 x 4000000000 bytes, which a 32 bit
  // product would wrap into something small. A z of count 2 ends at 8 + 8 = 16 and fits, so it is
  // refused for its count; with count 3 it ends at 20, and that is reported first.
  const Case cases[] = {
      {"short data", [](ostrel::CloudMessage& m) { m.data.pop_back(); },
       "data holds 31 bytes but row_step 32 x height 1 needs 32"},
      {"height beyond data", [](ostrel::CloudMessage& m) { m.height = 3; },
       "data holds 32 bytes but row_step 32 x height 3 needs 96"},
      {"row_step below width", [](ostrel::CloudMessage& m) { m.row_step = 16; },
       "row_step 16 is below point_step 16 x width 2"},
      {"field past point_step", [](ostrel::CloudMessage& m) { m.fields[3].offset = 13; },
       "field 'intensity' ends at byte 17, beyond point_step 16"},
      {"huge count", [](ostrel::CloudMessage& m) { m.fields.push_back(Field("ring", 0, 4, 4000000000u)); },
       "field 'ring' ends at byte 8000000000, beyond point_step 16"},
      {"no x", [](ostrel::CloudMessage& m) { m.fields[0].name = "X"; },
       "field 'x' is missing or not FLOAT32 with count 1"},
      {"y as double", [](ostrel::CloudMessage& m) { m.fields[1].datatype = 8; },
       "field 'y' is missing or not FLOAT32 with count 1"},
      {"z of count 0", [](ostrel::CloudMessage& m) { m.fields[2].count = 0; },
       "field 'z' is missing or not FLOAT32 with count 1"},
      {"z of count 2", [](ostrel::CloudMessage& m) { m.fields[2].count = 2; },
       "field 'z' is missing or not FLOAT32 with count 1"},
      {"z of count 3", [](ostrel::CloudMessage& m) { m.fields[2].count = 3; },
       "field 'z' ends at byte 20, beyond point_step 16"},
  };
  EXPECT_EQ(ostrel::FindMessageDefect(PackedCloud(kTwoPoints)), "");
  for (const Case& c : cases)
  {
    ostrel::CloudMessage msg = PackedCloud(kTwoPoints);
    c.spoil(msg);
    EXPECT_EQ(ostrel::FindMessageDefect(msg), c.reason) << c.what;
    pcl::PointCloud<pcl::PointXYZI> cloud;
    // The conversion gives the same reason behind its own prefix. It does so even with the last
    // argument false, which excuses clouds without points but not malformed ones.
    EXPECT_EQ(ostrel::ConvertIncomingCloud(msg, cloud, false), std::string("is malformed: ") + c.reason) << c.what;
  }
}

TEST(IncomingCloud, ConversionKeepsValuesHeaderAndLayoutRules)
{
  ostrel::CloudMessage msg = PackedCloud(kTwoPoints);
  msg.fields[3].datatype = 2;  // intensity of another type only costs the intensities
  pcl::PointCloud<pcl::PointXYZI> cloud;
  ASSERT_EQ(ostrel::ConvertIncomingCloud(msg, cloud, true), "");
  ASSERT_EQ(cloud.size(), 2u);
  EXPECT_EQ(cloud.header.stamp, 1500000123u);  // whole microseconds
  EXPECT_EQ(cloud.header.frame_id, "lidar");
  EXPECT_EQ(cloud[1].x, -1.0f);
  EXPECT_EQ(cloud[1].z, -3.0f);
  // An intensity of the wrong type is not reinterpreted: the points come through with intensity 0
  // and the cloud is accepted.
  EXPECT_EQ(cloud[1].intensity, 0.0f);
  EXPECT_TRUE(cloud.is_dense);
}

TEST(IncomingCloud, NonFiniteAndEmptyClouds)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  pcl::PointCloud<pcl::PointXYZI> cloud;

  // An organized cloud that claims density while carrying missing returns.
  ostrel::CloudMessage organized = PackedCloud({{1, 2, 3, 4}, {nan, nan, nan, 0}, {5, 6, 7, 8}, {9, 1, 2, 3}}, 2);
  // The missing return stays in its place, because dropping it would break the 2 x 2 layout. So
  // the height survives, `is_dense` is corrected to false and three of the four points count as
  // usable.
  EXPECT_EQ(ostrel::ConvertIncomingCloud(organized, cloud, true), "");
  EXPECT_EQ(cloud.height, 2u);
  EXPECT_FALSE(cloud.is_dense);
  EXPECT_EQ(ostrel::CountUsablePoints(cloud), 3u);

  const ostrel::CloudMessage all_missing = PackedCloud({{nan, 0, 0, 1}, {0, 0, INFINITY, 1}});
  // With the last argument true a cloud must have something to register; with false the same cloud
  // converts without complaint. One infinite coordinate is enough to make a point unusable, as the
  // second point shows.
  EXPECT_EQ(ostrel::ConvertIncomingCloud(all_missing, cloud, true), "has no finite points");
  EXPECT_EQ(ostrel::ConvertIncomingCloud(all_missing, cloud, false), "");
  EXPECT_FALSE(cloud.is_dense);

  const ostrel::CloudMessage empty = PackedCloud({});
  // A cloud of no points and one whose points are all missing are told apart in the reason, so the
  // user knows which to look for.
  EXPECT_EQ(ostrel::ConvertIncomingCloud(empty, cloud, true), "is empty");
  EXPECT_EQ(ostrel::ConvertIncomingCloud(empty, cloud, false), "");
}
TEST(IncomingCloud, FarPointsAreDroppedLikeMissingReturnsAndSaidOncePerCloud)
{
  // Close to the largest float, so it is finite and passes a check for NaN and infinity; only a
  // bound on the distance can catch it.
  const float limit = 3.4e38f;
  // Organized 2 x 3: the layout stays, the far points become NaN.
  ostrel::CloudMessage parent = PackedCloud(
      {{1, 2, 3, 4}, {limit, 0, 0, 1}, {5, 6, 7, 8}, {0, -1e4f, 0, 1}, {0, 0, -1.0001e4f, 1}, {9, 1, 2, 3}}, 2);
  parent.frame_id = "top";
  ostrel::CloudMessage child = PackedCloud(kTwoPoints);
  child.frame_id = "rear";
  pcl::PointCloud<pcl::PointXYZI> parent_cloud, child_cloud;
  ostrel::PairNotes notes;
  // The bound is 10000 m on an axis, the bound itself included: -1e4 stays and -1.0001e4 goes.
  // With the point at `limit` that makes two dropped of six and four usable, and the warning must
  // give these counts. The same `notes` object is passed on to the later calls.
  ASSERT_EQ(ostrel::ConvertIncomingPair(parent, child, parent_cloud, child_cloud, true, &notes), "");
  EXPECT_EQ(parent_cloud.height, 2u);
  EXPECT_EQ(parent_cloud.size(), 6u);
  EXPECT_FALSE(parent_cloud.is_dense);
  EXPECT_TRUE(std::isnan(parent_cloud[1].x) && std::isnan(parent_cloud[4].z));
  EXPECT_EQ(parent_cloud[3].y, -1e4f);  // on the bound is kept
  EXPECT_EQ(ostrel::CountUsablePoints(parent_cloud), 4u);
  EXPECT_EQ(notes.warnings, std::vector<std::string>{"parent cloud (frame 'top'): 2 of its 6 points lie beyond 10000 m "
                                                     "on an axis; dropped as missing returns"});
  EXPECT_EQ(notes.parent_frame, "top");
  EXPECT_EQ(notes.child_frame, "rear");
  // The same cloud handed in again (two PCD files, 101 times) is not said again; the next one is.
  ASSERT_EQ(ostrel::ConvertIncomingPair(parent, child, parent_cloud, child_cloud, true, &notes), "");
  // The warnings are those of the latest call, so the one from the first conversion must be gone
  // from `notes` too.
  EXPECT_TRUE(notes.warnings.empty());
  // Only the stamp changes, by one second, and the warning comes back: the stamp tells a new cloud
  // from the same one handed in again.
  parent.stamp_ns += 1000000000;
  ASSERT_EQ(ostrel::ConvertIncomingPair(parent, child, parent_cloud, child_cloud, true, &notes), "");
  EXPECT_EQ(notes.warnings.size(), 1u);

  // Nothing left but far points: refused, saying why.
  const ostrel::CloudMessage all_far = PackedCloud({{limit, 0, 0, 1}, {0, 0, -limit, 1}});
  // The points are finite, so "has no finite points" would be untrue. This reason names the bound
  // and the count, and is returned without any notes asked for.
  EXPECT_EQ(ostrel::ConvertIncomingPair(all_far, child, parent_cloud, child_cloud, true),
            "parent cloud (frame 'lidar') has no usable points: all 2 finite ones lie beyond 10000 m");
}

TEST(IncomingCloud, FrameNamesTf2WouldRefuseAreReplacedOnceWithAWarning)
{
  struct Case
  {
    std::string frame;
    std::string reported;
    // The warning shows control characters as \x escapes, while the name in use has one underscore
    // for each, so the two texts differ on purpose.
    std::string warning;  // empty: none
  };
  // The explicit lengths matter: without the 3, the string "a\0b" would end at its null character
  // and be a plain "a". The eleven characters of the second hold an escape, a carriage return and
  // a newline, which give the three underscores of "re_[31mar__".
  const Case cases[] = {
      {"rear", "rear", ""},
      {"", "lidar_child",
       "child cloud frame '' is empty, which tf2 and a terminal do not take: calling it 'lidar_child'"},
      {std::string("re\x1b[31mar\r\n", 11), "re_[31mar__",
       "child cloud frame 're\\x1b[31mar\\x0d\\x0a' holds control characters, which tf2 and a terminal do not take: "
       "calling it 're_[31mar__'"},
      {std::string("a\0b", 3), "a_b",
       "child cloud frame 'a\\x00b' holds control characters, which tf2 and a terminal do not take: calling it 'a_b'"},
      {"it's \"x\" \\ y", "it's \"x\" \\ y", ""},  // tf2 takes these; the report and result quote them
  };
  const ostrel::CloudMessage parent = PackedCloud(kTwoPoints);
  for (const Case& c : cases)
  {
    ostrel::CloudMessage child = PackedCloud(kTwoPoints);
    child.frame_id = c.frame;
    pcl::PointCloud<pcl::PointXYZI> parent_cloud, child_cloud;
    // The second round uses new notes and must still give no warning, so what has been said is
    // remembered outside PairNotes. The replaced name, however, is reported both times. A new case
    // that expects a warning therefore needs a frame name not used before.
    for (int again = 0; again < 2; ++again)
    {
      ostrel::PairNotes notes;
      ASSERT_EQ(ostrel::ConvertIncomingPair(parent, child, parent_cloud, child_cloud, true, &notes), "");
      EXPECT_EQ(notes.child_frame, c.reported);
      EXPECT_EQ(notes.warnings,
                again == 0 && !c.warning.empty() ? std::vector<std::string>{c.warning} : std::vector<std::string>{})
          << c.reported << " " << again;
    }
  }
  // A skipped pair's reason shows the frame visibly, never a raw escape.
  ostrel::CloudMessage empty = PackedCloud({});
  // This is the sequence that sets a terminal's title. The reason is returned as text meant for a
  // terminal, so the escape and the bell must arrive as visible \x1b and \x07.
  empty.frame_id = "\x1b]0;x\x07";
  pcl::PointCloud<pcl::PointXYZI> parent_cloud, child_cloud;
  EXPECT_EQ(ostrel::ConvertIncomingPair(empty, parent, parent_cloud, child_cloud, true),
            "parent cloud (frame '\\x1b]0;x\\x07') is empty");
}

// --- quality of the mean and the saved result ---------------------------------------------------

Eigen::Matrix4f Pose(float x, float yaw)
{
  // y, z, roll and pitch are fixed, so only x and yaw differ between poses. The 0.5 and 0.25 in
  // the result file's expected text come from here.
  return ostrel::PoseMatrix({x, 0.5, 0.25, 0.0, 0.0, yaw});
}

TEST(EstimateQuality, SpreadOfTranslationAndRotation)
{
  const float degree = static_cast<float>(M_PI / 180.0);
  // x alternates 1 cm around 1 m, yaw 0.1 deg around 10 deg; one run did not converge.
  ostrel::WindowEstimates estimates;
  // Five poses lie 1 cm below the mean and five above, which gives a spread of exactly 1 cm when
  // divided by all ten. Leaving out the run that did not converge would give 0.994 cm and dividing
  // by nine 1.054 cm, and both would miss the tolerance.
  for (int i = 0; i < 10; ++i)
    estimates.push_back({Pose(i % 2 ? 1.01f : 0.99f, (i % 2 ? 10.1f : 9.9f) * degree), i != 3, 0.5 * i});
  const ostrel::EstimateSpread spread = ostrel::MeasureSpread(estimates);
  EXPECT_EQ(spread.estimates, 10);
  EXPECT_EQ(spread.converged, 9);
  // The scores run from 0 to 4.5 in steps of 0.5, so their mean is 22.5 / 10 = 2.25. The run that
  // did not converge is counted here as well.
  EXPECT_NEAR(spread.mean_fitness_score, 2.25, 1e-9);
  EXPECT_NEAR(spread.translation_stddev_cm.x(), 1.0, 1e-3);
  EXPECT_NEAR(spread.translation_stddev_cm.y(), 0.0, 1e-4);
  EXPECT_NEAR(spread.rotation_rms_deg, 0.1, 1e-3);
  EXPECT_TRUE(ostrel::IsTrustworthy(spread));
  EXPECT_EQ(ostrel::DescribeSpread(spread),
            "Averaged 10 estimates: spread x 1.00 cm, y 0.00 cm, z 0.00 cm, rotation 0.100 deg; 9 of 10 converged; "
            "mean fitness score 2.25");

  ostrel::EstimateSpread loose = spread;
  // One axis beyond its limit is enough to lose trust. The copy is set back before the rotation is
  // tried, so each limit is shown to work alone.
  loose.translation_stddev_cm.z() = 2.5;
  EXPECT_FALSE(ostrel::IsTrustworthy(loose));
  loose = spread;
  loose.rotation_rms_deg = 0.25;
  EXPECT_FALSE(ostrel::IsTrustworthy(loose));
}

// The number after "KEY: " in a YAML text.
double YamlNumber(const std::string& text, const std::string& key)
{
  // The newline in the search makes the key match only at the start of a line: an indented key of
  // the same name is not taken, nor is a key on the very first line. The 3 skips the newline, the
  // colon and the space. A missing key gives NaN, which fails the comparisons made with it.
  const std::size_t at = text.find("\n" + key + ": ");
  return at == std::string::npos ? std::nan("") : std::strtod(text.c_str() + at + key.size() + 3, nullptr);
}

TEST(CloudPairing, StampsDecadesApartStartPairingOver)
{
  std::vector<std::pair<double, double>> pairs;
  // The callback only records the two stamps, in seconds, so the test can judge each pair after
  // everything has been handed in.
  ostrel::CloudPairing pairing(
      [&](const ostrel::CloudPairing::CloudMsg& parent, const ostrel::CloudPairing::CloudMsg& child) {
        pairs.emplace_back(parent->stamp_ns * 1e-9, child->stamp_ns * 1e-9);
      });
  const auto cloud = [](double stamp) {
    std::shared_ptr<ostrel::CloudMessage> msg(new ostrel::CloudMessage);
    // The largest stamp here, about 4e18 ns, still fits a signed 64 bit integer, whose limit is
    // about 9.2e18.
    msg->stamp_ns = std::llround(stamp * 1e9);
    return msg;
  };
  // One stream starts at 10 s and the other at 4000000000 s, then the first jumps to join it. The
  // cloud at 10 s has no partner, and must neither be paired across the gap nor stop the later
  // ones from pairing.
  pairing.Add(0, cloud(10.0));
  pairing.Add(1, cloud(4000000000.0));
  pairing.Add(0, cloud(4000000000.1));
  pairing.Add(1, cloud(4000000000.2));
  // Finish is called before the pairs are looked at, so clouds still waiting get their chance.
  // Which pairs form is left open: there must be at least one, and each must be within a second.
  EXPECT_NO_THROW(pairing.Finish());
  ASSERT_FALSE(pairs.empty());
  for (const auto& pair : pairs)
    EXPECT_LT(std::abs(pair.first - pair.second), 1.0) << pair.first << " " << pair.second;
}

TEST(ResultFile, ContentAndAtomicReplacement)
{
  ostrel::CalibrationResult result{"lidar_top", "lidar_rear", Pose(1.2f, 0.2f), {}, {}};
  // Everything else in the spread stays at its default, so the trust expected below hangs on the
  // verdict, which is turned round further down.
  result.spread.estimates = 49;
  result.verdict.pass = true;
  // The quotes inside the reason must come out escaped, or the YAML string would end early.
  result.verdict.reasons = {"fits \"well\""};
  result.verdict.evidence.inlier_share = 0.5;
  result.verdict.evidence.observed_share = 0.25;
  const std::string text = ostrel::FormatResult(result);
  // Nine significant digits are enough to read a float back unchanged, which is why 1.2f appears
  // as 1.20000005.
  EXPECT_NE(text.find("parent_frame: \"lidar_top\"\nchild_frame: \"lidar_rear\"\nx: 1.20000005\ny: 0.5\nz: 0.25\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("yaw: 0.199999995\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  trustworthy: true\nverdict:\n  pass: true\n  reasons:\n    - \"fits \\\"well\\\"\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    observed_share: 0.25\n    inlier_share: 0.5\n"), std::string::npos) << text;
  // The XML is stored inside a quoted YAML string, so each of its quotes is escaped. The rotation
  // is a quaternion: for a yaw of 0.2 its z is sin(0.1) = 0.0998334. The expected text stops
  // there, leaving the last digits open.
  EXPECT_NE(text.find("launch: \"<node pkg=\\\"ostrel\\\" type=\\\"static_transform_publisher\\\" "
                      "name=\\\"lidar_rear_static_tf\\\" args=\\\"1.20000005 0.5 0.25 0 0 0.0998334"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nros1_command: \"rosrun ostrel static_transform_publisher 1.20000005 0.5 0.25 0 0 0.0998334"),
            std::string::npos)
      << text;
  // The ROS 2 publisher takes named options rather than positions, so the order of the numbers is
  // carried by --x to --qw and the frames follow at the end.
  EXPECT_NE(text.find("\nros2_command: \"ros2 run tf2_ros static_transform_publisher --x 1.20000005 --y 0.5 --z 0.25 "
                      "--qx 0 --qy 0 --qz 0.0998334"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" --frame-id lidar_top --child-frame-id lidar_rear\"\n"
                      "ros2_launch: \"<node pkg=\\\"tf2_ros\\\" exec=\\\"static_transform_publisher\\\" "
                      "name=\\\"lidar_rear_static_tf\\\" args=\\\"--x 1.20000005 "),
            std::string::npos)
      << text;
  // URDF wants roll, pitch and yaw rather than a quaternion, so the yaw comes last in `rpy` and is
  // the angle itself, 0.199999995.
  EXPECT_NE(text.find("\nurdf_joint: \"<joint name=\\\"lidar_rear_joint\\\" type=\\\"fixed\\\"><parent "
                      "link=\\\"lidar_top\\\"/><child link=\\\"lidar_rear\\\"/><origin xyz=\\\"1.20000005 0.5 0.25\\\" "
                      "rpy=\\\"0 0 0.199999995\\\"/></joint>\"\n"),
            std::string::npos)
      << text;
  // The spread is untouched, yet `trustworthy` falls with the verdict: it needs both, so a tight
  // mean in the wrong place is not called trustworthy.
  result.verdict.pass = false;
  EXPECT_NE(ostrel::FormatResult(result).find("  trustworthy: false\nverdict:\n  pass: false\n"), std::string::npos);

  // mkdtemp writes the directory's real name over the X characters, so this must be a writable
  // array and not a pointer to a literal.
  char directory[] = "/tmp/ostrel-unit-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string path = std::string(directory) + "/result.yaml";
  EXPECT_EQ(ostrel::WriteFileAtomically(path, "first\n"), "");
  // The second write goes over an existing file. Reading back exactly `text` shows that nothing of
  // "first" is left, neither in front nor behind.
  EXPECT_EQ(ostrel::WriteFileAtomically(path, text), "");
  std::ifstream saved(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), text);
  // A missing folder is not created: the system's error text comes back, and an empty string would
  // mean success.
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
  // The same rotation can be written in two ways: yaw -2.0 with pitch -0.3, or yaw 1.14 with pitch
  // beyond 90 deg and roll turned by half a turn. The file must give the first, which is what a
  // person would have entered.
  const std::string text = ostrel::FormatResult({"a", "b", ostrel::PoseMatrix(pose), {}, {}});
  EXPECT_NEAR(YamlNumber(text, "roll"), 0.1, 1e-6) << text;
  EXPECT_NEAR(YamlNumber(text, "pitch"), -0.3, 1e-6) << text;
  EXPECT_NEAR(YamlNumber(text, "yaw"), -2.0, 1e-6) << text;
}

// The parameter table is the one list of the node's parameters: the launch file
// and the README's parameter section must name every one of them, with its default.
std::string ReadSourceFile(const std::string& relative)
{
  // A file that cannot be opened reads as empty, without an error, so callers assert that they got
  // something before they search it.
  std::ifstream file(std::string(OSTREL_SOURCE_DIR) + "/" + relative);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

bool SameDefault(const ostrel::Parameter& parameter, const std::string& written)
{
  // A parameter whose being set matters may be left unset, for the node's own default.
  if (parameter.given && written.empty())
    return true;
  // Numbers are compared by value, so "0.10" agrees with "0.1". Empty text is turned down first
  // because std::stod would throw on it.
  if (parameter.number || parameter.whole)
    return !written.empty() && std::stod(written) == std::stod(parameter.Shown());
  return written == parameter.Shown();
}

TEST(ParameterTable, LaunchFileAndReadmeNameEveryParameterWithItsDefault)
{
  // The table's entries point into `settings`, so it must live as long as the table is used.
  ostrel::FrontendSettings settings;
  const std::vector<ostrel::Parameter> table = ostrel::ParameterTable(settings);
  const std::string launch = ReadSourceFile("launch/ostrel.launch");
  const std::string readme = ReadSourceFile("README.md");
  ASSERT_FALSE(launch.empty());
  ASSERT_FALSE(readme.empty());
  std::size_t launch_args = 0;
  for (std::size_t at = launch.find("<arg name=\""); at != std::string::npos; at = launch.find("<arg name=\"", at + 1))
    ++launch_args;
  // The loop below finds parameters missing from the launch file; this count finds the opposite,
  // an arg that no parameter stands behind. A new arg that is not a parameter needs the 2 raised.
  EXPECT_EQ(launch_args, table.size() + 2) << "every arg but node_name and log_name is a parameter of the table";
  for (const ostrel::Parameter& parameter : table)
  {
    const std::string arg = std::string("<arg name=\"") + parameter.name + "\" default=\"";
    const std::size_t at = launch.find(arg);
    ASSERT_NE(at, std::string::npos) << parameter.name << " is no launch arg";
    // The default runs from just behind `arg`, which ends in the opening quote, to the next quote.
    const std::size_t value = at + arg.size();
    EXPECT_TRUE(SameDefault(parameter, launch.substr(value, launch.find('"', value) - value))) << parameter.name;
    EXPECT_NE(launch.find(std::string("<param name=\"") + parameter.name + "\""), std::string::npos)
        << parameter.name << " does not reach the node";

    // A row of the README's table, `name` or `a`, `b`, `c`, then its default; or a "- `name` (default" line.
    const std::string quoted = std::string("`") + parameter.name + "`";
    bool listed = readme.find("\n- " + quoted + " (default") != std::string::npos;
    // A row starts with a newline, a bar, a space and a backquote, so row + 3 is where its names
    // begin. For "| `x`, `y`, `z` | 0.0 |" the names end at the next " | ", the default starts
    // three characters later, and all three names share 0.0. The search stops at the first row
    // that holds the name.
    for (std::size_t row = readme.find("\n| `"); row != std::string::npos && !listed;
         row = readme.find("\n| `", row + 1))
    {
      const std::size_t names_end = readme.find(" | ", row + 3);
      if (readme.substr(row, names_end - row).find(quoted) == std::string::npos)
        continue;
      const std::size_t default_end = readme.find(" |", names_end + 3);
      std::string written = readme.substr(names_end + 3, default_end - names_end - 3);
      written.erase(std::remove(written.begin(), written.end(), '`'), written.end());
      EXPECT_TRUE(SameDefault(parameter, written)) << parameter.name << ": the README says " << written;
      listed = true;
    }
    EXPECT_TRUE(listed) << parameter.name << " is not in the README";
  }
}

// The text of `file` from `start` up to `end`, empty when `start` is not there.
std::string Passage(const std::string& file, const std::string& start, const std::string& end)
{
  const std::string text = ReadSourceFile(file);
  const std::size_t from = text.find(start);
  if (from == std::string::npos)
    return "";
  // `end` is looked for only behind `start`, so the start text may contain it. The passage
  // includes `start` but not `end`; without an `end` it runs to the end of the file.
  return text.substr(from, text.find(end, from + start.size()) - from);
}

// The sizes of the numbers written in `text`: "±1000 m" and "-1000" are 1000, "1e-6-100" is 1e-6 and 100;
// a unit's power ("m^2") is no number.
std::set<double> NumbersIn(const std::string& text)
{
  // The sign is left outside the match, which gives sizes only. An exponent is taken greedily with
  // its own sign, so "1e-6-100" splits into 1e-6 and 100 and not into 1, 6 and 100.
  static const std::regex number("[0-9]+(\\.[0-9]+)?(e[-+]?[0-9]+)?");
  std::set<double> numbers;
  // The character before a match is looked at to drop a unit's power; a match at position 0 has
  // none, so that is tested first.
  for (auto at = std::sregex_iterator(text.begin(), text.end(), number); at != std::sregex_iterator(); ++at)
    if (at->position() == 0 || text[std::size_t(at->position()) - 1] != '^')
      numbers.insert(std::stod(at->str()));
  return numbers;
}

// What `passage` says of each parameter of `table` it names in backquotes: a group of names
// ("`x`, `y`, `z`", "`voxel_size` and `ndt_resolution`") shares the words after its last name.
std::map<std::string, std::string> WhatIsSaidOfEach(const std::string& passage,
                                                    const std::vector<ostrel::Parameter>& table)
{
  std::set<std::string> names;
  for (const ostrel::Parameter& parameter : table)
    names.insert(parameter.name);
  static const std::regex quoted("`([a-z_]+)`");
  // What may stand between two names of one group: commas, white space and at most one "and".
  // Anything else counts as words about the group before it.
  static const std::regex separator("[,\\s]*(and\\s*)?");
  std::map<std::string, std::string> said;
  std::vector<std::string> group;
  std::size_t group_end = 0;
  // Every name of the group gets the same words, from behind its last name up to `words_end`. A
  // name that turns up again later in the passage keeps the later words.
  auto close_group = [&](std::size_t words_end) {
    for (const std::string& name : group)
      said[name] = passage.substr(group_end, words_end - group_end);
    group.clear();
  };
  for (auto at = std::sregex_iterator(passage.begin(), passage.end(), quoted); at != std::sregex_iterator(); ++at)
  {
    // Backquoted words that are no parameter, such as a value, do not end a group; they stay part
    // of the words said about it.
    if (!names.count((*at)[1].str()))
      continue;
    const std::size_t begin = std::size_t(at->position());
    // In "`x`, `y` -1000 to 1000 m, `yaw` ..." the text between x and y is a separator, so they
    // join. Before yaw stands " -1000 to 1000 m, ", which is not, so x and y are closed with those
    // words and yaw opens a new group.
    if (!group.empty() && !std::regex_match(passage.substr(group_end, begin - group_end), separator))
      close_group(begin);
    group.push_back((*at)[1].str());
    group_end = begin + std::size_t(at->length());
  }
  // No name follows the last group to close it, so it takes the rest of the passage.
  close_group(passage.size());
  return said;
}

// What the front ends refuse a value far out of `parameter`'s range with, from "(must" on:
// "(must be between -1000 and 1000 m)", "(must be at least 1)"; empty for a topic or a flag.
std::string RangeRefusal(const ostrel::Parameter& parameter)
{
  // Fresh defaults for each call: they are all usable, so the one value changed below is the only
  // thing that can be refused.
  ostrel::FrontendSettings settings;
  for (ostrel::Parameter& probed : ostrel::ParameterTable(settings))
  {
    // Names are compared as strings, not as pointers, since `parameter` comes from another table.
    if (std::string(probed.name) != parameter.name)
      continue;
    // The entry points into `settings`, so writing through it changes what FindSettingsProblem is
    // given. The values lie outside any range the checks allow: 1e300 for a number, -5 for a whole
    // number and 1000 for the frames, which stop at 50.
    if (probed.number)
      *probed.number = 1e300;
    else if (probed.whole)
      *probed.whole = -5;
    else if (probed.frames)
      *probed.frames = 1000;
    else
      return "";
  }
  const std::string problem = ostrel::FindSettingsProblem(settings);
  const std::size_t must = problem.find("(must");
  // Only the part from "(must" on is kept, as the name and the refused value before it would add
  // numbers that are no bounds.
  return must == std::string::npos ? "" : problem.substr(must);
}

// The docs' lists of ranges name every parameter the front ends check, each with the bounds
// its refusal gives.
TEST(ParameterTable, TheDocsListsOfRangesNameEveryCheckedParameterWithItsRange)
{
  ostrel::FrontendSettings settings;
  const std::vector<ostrel::Parameter> table = ostrel::ParameterTable(settings);
  const struct
  {
    const char* file;
    const char* start;
    const char* end;
    bool only_between;  // the list is of the ranges given as "between LOW and HIGH"
  } lists[] = {
      {"README.md", "Every number has a range", "\n\n", false},
      {"docs/odd-input.md", "| option | range |", "\n\n", true},
  };
  for (const auto& list : lists)
  {
    const std::string passage = Passage(list.file, list.start, list.end);
    ASSERT_FALSE(passage.empty()) << list.file << " has no \"" << list.start << "\"";
    const std::map<std::string, std::string> said = WhatIsSaidOfEach(passage, table);
    for (const ostrel::Parameter& parameter : table)
    {
      // Topics and flags have no refusal and are passed over. The table of odd inputs holds the
      // two-sided ranges only, so there "at least 1" is no reason to ask for a row.
      const std::string refusal = RangeRefusal(parameter);
      if (refusal.empty() || (list.only_between && refusal.find("between") == std::string::npos))
        continue;
      const auto words = said.find(parameter.name);
      if (words == said.end())
      {
        // A missing parameter is recorded and the loop goes on, so one run names everything the
        // docs lack.
        ADD_FAILURE() << list.file << " does not give the range of " << parameter.name;
        continue;
      }
      // The check goes one way: each bound in the refusal must be in the docs, which may hold
      // further numbers. "(must be between -1000 and 1000 m)" gives the single size 1000, so signs
      // are not compared.
      const std::set<double> written = NumbersIn(words->second);
      for (double bound : NumbersIn(refusal))
        EXPECT_TRUE(written.count(bound))
            << list.file << ": " << parameter.name << " is refused " << refusal << ", the list says " << words->second;
    }
  }
}

// The names `passage` quotes, as they are: "`--x`", "`voxel_size`".
std::set<std::string> QuotedNames(const std::string& passage, const std::string& pattern)
{
  // The backquotes enclose the pattern, so a quoted text counts only when all of it fits: with
  // "[a-z_]+" the name `voxel_size` is taken and `ostrel.launch` is not.
  const std::regex quoted("`(" + pattern + ")`");
  std::set<std::string> names;
  for (auto at = std::sregex_iterator(passage.begin(), passage.end(), quoted); at != std::sregex_iterator(); ++at)
    names.insert((*at)[1].str());
  return names;
}

// rig.launch gives every child's node each parameter, either from an arg of its own with the
// node's default or from the child's slot; docs/rig.md names the args it shares with ostrel.launch,
// and the README the options of ostrel_calibrate.
TEST(ParameterTable, RigLaunchAndTheListsOfArgsAndOptionsHoldEveryParameter)
{
  ostrel::FrontendSettings settings;
  const std::vector<ostrel::Parameter> table = ostrel::ParameterTable(settings);
  const std::string rig = ReadSourceFile("launch/rig.launch");
  ASSERT_FALSE(rig.empty());
  // The text from the first include up to its closing tag serves as the slot that the parameters
  // are looked up in.
  const std::string first_slot = rig.substr(rig.find("<include "), rig.find("</include>") - rig.find("<include "));
  std::set<std::string> shared_args;
  std::set<std::string> in_command;
  for (const ostrel::Parameter& parameter : table)
  {
    if (parameter.in_command)
      in_command.insert(parameter.option());
    const std::string arg = std::string("<arg name=\"") + parameter.name + "\" default=\"";
    const std::size_t at = rig.find(arg);
    const std::string slot_arg = std::string("<arg name=\"") + parameter.name + "\" value=";
    const bool from_slot = first_slot.find(slot_arg) != std::string::npos;
    // The two flags must differ, so a parameter in neither place fails just as one in both does.
    // Which place is right is then decided by `per_child`.
    EXPECT_NE(at != std::string::npos, from_slot) << parameter.name << ": an arg of rig.launch or a slot's, not both";
    EXPECT_EQ(from_slot, parameter.per_child) << parameter.name << ": the table says otherwise";
    // A slot's parameter has no default here to compare, and must not enter the shared names that
    // the docs are held to.
    if (at == std::string::npos)
      continue;
    shared_args.insert(parameter.name);
    const std::size_t value = at + arg.size();
    EXPECT_TRUE(SameDefault(parameter, rig.substr(value, rig.find('"', value) - value))) << parameter.name;
  }
  // The sets must be equal, so a name the docs list too many fails as well as one they lack.
  EXPECT_EQ(QuotedNames(Passage("docs/rig.md", "Every other arg of `ostrel.launch` (", ")"), "[a-z_]+"), shared_args);

  std::set<std::string> options = QuotedNames(
      Passage("README.md", "The options are the node's parameters with dashes (", "`--help` lists them"), "--[a-z-]+");
  options.erase("--threads");                          // the short name of --ndt-threads
  // The README writes these six options as a range with only its ends, so the four between are put
  // in by hand before the sets are compared.
  if (options.count("--x") && options.count("--yaw"))  // "`--x` ... `--yaw`"
    options.insert({"--y", "--z", "--roll", "--pitch"});
  EXPECT_EQ(options, in_command) << "the README's list of ostrel_calibrate's options";
}

// The front ends refuse the first wrong value: the topics, then the memory for waiting
// clouds, then the calibration's own values; the defaults are all usable.
TEST(ParameterTable, SettingsRefuseTheirFirstWrongValue)
{
  struct Case
  {
    void (*change)(ostrel::FrontendSettings&);
    const char* problem;
  };
  // Each case spoils several values and expects the one checked first, so the cases pin the order:
  // parent topic, child topic, waiting memory, then the calibration's values. An empty result file
  // is no error, as the second case shows.
  const Case cases[] = {
      {[](ostrel::FrontendSettings&) {}, ""},
      {[](ostrel::FrontendSettings& s) {
         s.result_file = "";
         s.points_parent_src = "/a";
       },
       ""},
      {[](ostrel::FrontendSettings& s) {
         s.config.voxel_size = 0.0;
         s.max_waiting_mb = 0;
         s.points_child_src = "";
         s.points_parent_src = "";
       },
       "Invalid parameter points_parent_src: '' (must name a cloud topic)"},
      {[](ostrel::FrontendSettings& s) {
         s.config.voxel_size = 0.0;
         s.max_waiting_mb = 0;
         s.points_child_src = "";
       },
       "Invalid parameter points_child_src: '' (must name a cloud topic)"},
      {[](ostrel::FrontendSettings& s) {
         s.config.ndt_iterations = 0;
         s.config.voxel_size = 0.0;
         s.max_waiting_mb = 0;
       },
       "Invalid parameter max_waiting_mb: 0 (must be at least 1)"},
      {[](ostrel::FrontendSettings& s) {
         // The wrong iteration count is set first but the roll is what gets reported: the order is
         // that of the checks, not of the changes.
         s.config.ndt_iterations = 0;
         s.config.initial_guess.roll = 2000.0;
       },
       "Invalid parameter roll: 2000 (must be between -1000 and 1000 rad)"},
      {[](ostrel::FrontendSettings& s) { s.config.accumulate_frames = ostrel::kAutoFrames; }, ""},
      {[](ostrel::FrontendSettings& s) { s.config.accumulate_frames = -2; },
       "Invalid parameter accumulate_frames: -2 (must be auto or 1 to 50)"},
  };
  for (const Case& c : cases)
  {
    // New settings for each case, so that no change carries over into the next.
    ostrel::FrontendSettings settings;
    c.change(settings);
    EXPECT_EQ(ostrel::FindSettingsProblem(settings), c.problem);
  }
}

// The README's passages that list the parameters are written from the table: a passage
// that drifted (a default changed, a row lost, an option missing) is written back, and one
// without its end is refused rather than run to the end of the file.
TEST(ParameterDocs, StalePassagesAreWrittenBackFromTheTable)
{
  // `written` is text that the table produces now and `stale` what an outdated passage would have
  // in its place. Changing a default in the table means changing `written` here as well.
  const struct
  {
    const char* file;
    const char* written;
    const char* stale;
  } drifts[] = {
      {"README.md", "| `ndt_iterations` | 400 |", "| `ndt_iterations` | 300 |"},
      {"README.md", "| `shutdown_when_done` | false |", "| `shutdown_when_done_renamed` | false |"},
      {"README.md", "| `x`, `y`, `z` | 0.0 |", "| `x`, `y` | 0.0 |"},
      {"README.md", "`--max-waiting-mb`, ", ""},
      {"README.md", "`ndt_threads` 0 or more", "`ndt_threads` 1 or more"},
      {"docs/odd-input.md", "| `guess_tolerance_deg` | above 0, at most 180 deg |\n", ""},
      {"docs/odd-input.md", "| `x`, `y`, `z` | -1000 to 1000 m |", "| `x`, `y`, `z` | -100 to 100 m |"},
      {"docs/rig.md", "`points_parent_src`, ", "`points_parent_src`, `x`, "},
      {"launch/rig.launch", "<arg name=\"voxel_size\" default=\"0.1\"", "<arg name=\"voxel_size\" default=\"0.2\""},
  };
  const std::map<std::string, std::vector<std::string>> passages = {{"README.md", {"parameters", "ranges", "options"}},
                                                                    {"docs/odd-input.md", {"range-table"}},
                                                                    {"docs/rig.md", {"rig-args"}},
                                                                    {"launch/rig.launch", {"rig-launch-args"}}};
  for (const auto& [file, names] : passages)
  {
    const ostrel::ParameterDocs current = ostrel::WriteParameterDocs(ReadSourceFile(file));
    EXPECT_EQ(current.problem, "") << file;
    // The passages are compared as a list, so they must come in the order in which the file holds
    // them, with none missing or added.
    EXPECT_EQ(current.passages, names) << file;
  }
  for (const auto& drift : drifts)
  {
    // The drift is applied to freshly written text, not to the file as it stands, so this part
    // tests the rewriting even when the file on disk is itself out of date.
    const std::string current = ostrel::WriteParameterDocs(ReadSourceFile(drift.file)).text;
    std::string stale = current;
    const std::size_t at = stale.find(drift.written);
    // Without this check a text that is not found would make `replace` throw, hiding which drift
    // was at fault.
    ASSERT_NE(at, std::string::npos) << drift.written;
    stale.replace(at, std::strlen(drift.written), drift.stale);
    const ostrel::ParameterDocs rewritten = ostrel::WriteParameterDocs(stale);
    // Comparing with `stale` shows that something was changed, comparing with `current` that it
    // was changed back completely.
    EXPECT_NE(rewritten.text, stale) << drift.stale;
    EXPECT_EQ(rewritten.text, current) << drift.stale;
  }
  std::string unended = "a\n<!-- written from the parameter table: options -->\nb\n";
  EXPECT_NE(ostrel::WriteParameterDocs(unended).problem, "");
  // With a problem reported the text comes back as it went in, so a caller that wrote it out would
  // lose nothing.
  EXPECT_EQ(ostrel::WriteParameterDocs(unended).text, unended);
  std::string unknown = "<!-- written from the parameter table: colours -->\n<!-- end of colours -->\n";
  EXPECT_NE(ostrel::WriteParameterDocs(unknown).problem, "");
  // A file without any marker is no problem; it only has no passages.
  EXPECT_EQ(ostrel::WriteParameterDocs("no passage\n").passages.size(), 0u);
}

// docs/verdict.md's list of what a passing result holds, each figure taken from
// the bars the verdict applies. The doc's lines are wrapped anywhere: runs of
// white space count as one space.
std::string CollapsedSpaces(const std::string& text)
{
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

std::string Figure(double value)
{
  char text[32];
  // %g drops trailing zeros and keeps at most six significant digits: 2.0 becomes "2" and 2.5
  // stays "2.5". The doc has to write its figures the same way.
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::vector<std::string> VerdictBarsMissingFrom(const std::string& doc)
{
  // Made from a default Config, so the distances the doc quotes are those of a run with no
  // parameter changed.
  const ostrel::AlignmentSettings settings = ostrel::SettingsFor(ostrel::Config());
  const auto percent = [](double share) { return Figure(100.0 * share) + " %"; };
  // Each bar is searched for together with the words around it, so a figure cannot be found in an
  // unrelated sentence. Rewording one of these sentences in the doc therefore means rewording it
  // here. The likelihood ratio appears twice, as a share and as a percentage with one decimal.
  const std::vector<std::string> phrases = {
      "the averaged estimates agree within " + Figure(ostrel::kTrustedTranslationCm) + " cm and " +
          Figure(ostrel::kTrustedRotationDeg) + "\u00b0",
      "`max_sensor_distance` (" + Figure(settings.max_sensor_distance) + " m) apart",
      "at least " + percent(ostrel::kMinObservedShare) + " of the child's points lie where the parent observes",
      "is at least " + Figure(ostrel::kMinLikelihoodRatio) + " of the parent's own points' likelihood",
      "at least " + percent(ostrel::kMinInlierShare) + " of them lie within " + Figure(settings.inlier_distance) +
          " m of a parent point",
      "at most " + percent(ostrel::kMaxSeeThroughShare) + " of the child's points",
      "(by " + Figure(ostrel::kSeeThroughMarginMetres) + " m, or " + percent(ostrel::kSeeThroughMarginShare) +
          " of that range)",
      "moving the child by " + Figure(settings.inlier_distance) + " m along, or " + Figure(ostrel::kProbeTurnDeg) +
          "\u00b0 about, any axis costs at least " + percent(ostrel::kMinSharpness) + " of the likelihood",
      "(at least " + ostrel::FormatNumber("%.1f", 100.0 * ostrel::kMinLikelihoodRatio) + " % needed)"};
  // Only the doc needs collapsing: the phrases already have single spaces, and a line break within
  // a sentence of the doc would otherwise hide it.
  const std::string collapsed = CollapsedSpaces(doc);
  std::vector<std::string> missing;
  for (const std::string& phrase : phrases)
    if (collapsed.find(phrase) == std::string::npos)
      missing.push_back(phrase);
  return missing;
}

TEST(VerdictDoc, QuotesEveryBarAsTheVerdictAppliesIt)
{
  const std::string doc = ReadSourceFile("docs/verdict.md");
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(VerdictBarsMissingFrom(doc), std::vector<std::string>{});
}

TEST(VerdictDoc, AFigureTheCodeDoesNotApplyIsCaught)
{
  const std::string doc = ReadSourceFile("docs/verdict.md");
  // Each figure of the list changed in turn, as a drifted doc would have it.
  for (const std::string figure :
       {"0.13 of", "20 % of them", "2.5 % of the child", "(5 m)", "2\u00b0 about", "at least 3 %", "within 2 cm"})
  {
    // The spaces are collapsed before the search, or a figure split by a line break would not be
    // found.
    std::string drifted = CollapsedSpaces(doc);
    const std::size_t at = drifted.find(figure);
    ASSERT_NE(at, std::string::npos) << figure;
    // The 9 goes in front of the first place found: "0.13 of" becomes "90.13 of", and "within 2
    // cm" becomes "9within 2 cm". Either way the phrase around it no longer matches.
    drifted.replace(at, figure.size(), "9" + figure);
    // Exactly one phrase may go missing. None would mean the figure is not really checked, and
    // more would mean that the search text does not single out one bar.
    EXPECT_EQ(VerdictBarsMissingFrom(drifted).size(), 1u) << figure;
  }
}

// The folder of the core that `path` (a file under src/core/ or include/ostrel/core/, or an
// include of one) belongs to: "" for the top.
std::string CoreFolder(const std::string& path)
{
  // The pattern ends at the file name, so "core/result/report.h" gives "result" and "core/pose.h",
  // with no folder between, gives the empty name of the top.
  static const std::regex in_folder("core/([a-z_]+)/[^/]+$");
  std::smatch folder;
  return std::regex_search(path, folder, in_folder) ? folder[1].str() : "";
}

// The core's folders depend downward only, in the order docs/architecture.md gives: no file
// includes a header of a folder after its own, so that a concern can be read, and moved, without those above it.
TEST(CoreFolders, IncludeOnlyFoldersBeforeTheirOwn)
{
  const std::string order = Passage("docs/architecture.md", "The folders depend downward only", ".\n");
  // The top comes first in the order, so its files may include only one another, while files of
  // every folder may include them.
  std::vector<std::string> folders{""};
  static const std::regex quoted("`([a-z_]+)/`");
  for (auto at = std::sregex_iterator(order.begin(), order.end(), quoted); at != std::sregex_iterator(); ++at)
    folders.push_back((*at)[1].str());
  ASSERT_GT(folders.size(), 1u) << "docs/architecture.md gives no order of the folders";
  // A folder the order does not name gets a rank equal to the number of folders. That fails the
  // assertion for a file in it, and also the comparison for a file that includes from it.
  const auto rank = [&](const std::string& folder) {
    return std::find(folders.begin(), folders.end(), folder) - folders.begin();
  };
  static const std::regex include("#include \"ostrel/core/([a-z_/]+\\.h)\"");
  for (const std::string root : {"src/core", "include/ostrel/core"})
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(OSTREL_SOURCE_DIR) + "/" + root))
    {
      if (!entry.is_regular_file())
        continue;
      const std::string path = entry.path().string();
      const std::string folder = CoreFolder(path);
      ASSERT_LT(rank(folder), static_cast<long>(folders.size())) << path << ": a folder the order does not name";
      std::ifstream file(path);
      const std::string text(std::istreambuf_iterator<char>(file), {});
      for (auto at = std::sregex_iterator(text.begin(), text.end(), include); at != std::sregex_iterator(); ++at)
      {
        // The captured part begins behind "core/", which is put back because CoreFolder looks for
        // it.
        const std::string included = "core/" + (*at)[1].str();
        // Equal ranks are allowed: files may include headers of their own folder.
        EXPECT_LE(rank(CoreFolder(included)), rank(folder)) << path << " includes " << included;
      }
    }
}

TEST(ParameterTable, RadiansWarningOnlyBeyondAFullTurn)
{
  // A full turn is about 6.2832, so 6.28 is just inside and draws no remark. The first argument
  // opens the message, so the launch parameter and the command line option share one text.
  EXPECT_EQ(ostrel::RadiansWarning("Parameter yaw", 6.28), "");
  EXPECT_EQ(ostrel::RadiansWarning("Parameter yaw", -3.0), "");
  EXPECT_EQ(ostrel::RadiansWarning("Option --yaw", 90.0),
            "Option --yaw is 90, more than a full turn: angles are in radians (90 deg is 1.5708 rad)");
}

// A refined result: the final answer in the pose keys, the mean kept beside it,
// a bound per axis (YAML's infinity where the scene leaves one free), and the
// completion block saying where the answer came from, after the pose.
TEST(ResultFile, RefinedResultKeepsTheMeanAndGivesBounds)
{
  ostrel::Refinement refinement;
  refinement.converged = true;
  refinement.scenes = 2;
  // Start and end differ in x alone, by 20 cm, and share their yaw. So the completion must say
  // 20.00 cm and 0.000 deg, and the saved mean must still show x as 1.
  refinement.start = Pose(1.0f, 0.2f);
  refinement.T_parent_child = Pose(1.2f, 0.2f);
  // The order is x, y, z, roll, pitch, yaw, in metres and radians: 0.0025 m is written as 0.25 cm
  // and 0.0004 rad as 0.02292 deg.
  refinement.bound95 = {0.0025, std::numeric_limits<double>::infinity(), 0.001, 0.0002, 0.0003, 0.0004};
  // Differs from `bound95` only about z. The completion still prints 0.023 deg for yaw but lists
  // "about z" as not pinned, so the figures come from `bound95` and the list of loose axes from
  // here.
  refinement.axis_bound95 = {0.0025, std::numeric_limits<double>::infinity(), 0.001, 0.0002, 0.0003, 0.01};
  ostrel::CalibrationResult result{"lidar_top", "lidar_rear", refinement.T_parent_child, {}, {}};
  result.mean_T_parent_child = refinement.start;
  result.refinement = refinement;
  const std::string text = ostrel::FormatResult(result);
  EXPECT_NEAR(YamlNumber(text, "x"), 1.2, 1e-6) << text;
  EXPECT_NE(text.find("uncertainty: {x_cm: 0.25, y_cm: .inf, z_cm: 0.1, roll_deg: 0.01146, pitch_deg: 0.01719, "
                      "yaw_deg: 0.02292}\nmean:\n  matrix:\n    - [0.980066597, -0.198669329, 0, 1]\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("refinement:\n  converged: true\n  scenes: 2\n  moved_cm: 20.0000048\n"), std::string::npos)
      << text;

  const std::vector<ostrel::CompletionLine> lines = ostrel::DescribeCompletion(result, {});
  // Asserted before the lines are indexed. A line added to the completion shifts the numbers used
  // below.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1].text, "  x 1.2000 m, y 0.5000 m, z 0.2500 m");
  EXPECT_EQ(lines[3].text.rfind("  refined from the mean on 2 scenes: moved 20.00 cm and 0.000 deg", 0), 0u)
      << lines[3].text;
  EXPECT_EQ(lines[4].text,
            "  95 % bounds: x 0.25 cm, y unbounded, z 0.10 cm, roll 0.011 deg, pitch 0.017 deg, "
            "yaw 0.023 deg; not pinned: along y, about z");
  EXPECT_EQ(lines[5].text.rfind("  ROS 1: rosrun ostrel static_transform_publisher 1.20000005 ", 0), 0u)
      << lines[5].text;
  EXPECT_EQ(lines.back().text, "  result: not written (no result file set)");
}

// A header's guard is its path, from the project's root or, for the library's
// headers, from include/ostrel/ and src/: two headers can never share one.
std::string GuardFor(std::string path)
{
  for (const std::string prefix : {"include/ostrel/", "src/"})
    if (path.rfind(prefix, 0) == 0)
    {
      // Only one prefix is taken off: "src/calibrate/chain.h" becomes "calibrate/chain.h" and then
      // OSTREL_CALIBRATE_CHAIN_H. Headers of other folders keep their whole path.
      path = path.substr(prefix.size());
      break;
    }
  std::string guard = "OSTREL_";
  for (const char c : path)
    guard += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c)) : '_';
  return guard;
}

TEST(Headers, GuardsAreNamedAfterTheirPaths)
{
  // GuardFor supplies the expected text for the scan below, so it is first held to three guards
  // written out by hand.
  EXPECT_EQ(GuardFor("include/ostrel/core/schedule/calibration.h"), "OSTREL_CORE_SCHEDULE_CALIBRATION_H");
  EXPECT_EQ(GuardFor("src/calibrate/chain.h"), "OSTREL_CALIBRATE_CHAIN_H");
  EXPECT_EQ(GuardFor("simulator/scene.h"), "OSTREL_SIMULATOR_SCENE_H");
  const std::filesystem::path root(OSTREL_SOURCE_DIR);
  int headers = 0;
  for (const char* folder : {"include", "src", "simulator", "benchmark", "fuzz", "test"})
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder))
    {
      if (entry.path().extension() != ".h")
        continue;
      // Made relative to the root and with forward slashes, the form GuardFor compares its
      // prefixes with.
      const std::string path = std::filesystem::relative(entry.path(), root).generic_string();
      const std::string guard = GuardFor(path);
      const std::string text = ReadSourceFile(path);
      // The guard must be the first thing in the file, so a header cannot have a comment above it.
      // The closing line needs exactly two spaces before its comment.
      EXPECT_EQ(text.rfind("#ifndef " + guard + "\n#define " + guard + "\n", 0), 0u) << path;
      EXPECT_NE(text.find("#endif  // " + guard + "\n"), std::string::npos) << path;
      ++headers;
    }
  // Without this the test would pass if the scan came upon no header at all.
  EXPECT_GT(headers, 0);
}
}  // namespace
