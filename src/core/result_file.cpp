/*
 * Turns one calibration result into YAML text, and puts text on disk so that the target path holds
 * either its old content or the whole new one. FormatResult writes the frames, pose and spread,
 * hands the judgement to WriteVerdict, which ends with WriteEvidence, and closes with a launch
 * line carrying the same pose. The helpers write to the stream they are given, so its precision
 * governs their numbers too. Formatting and writing do not call each other; WriteFileAtomically
 * reports failure as text and success as an empty string.
 */
#include "ostrel/core/result_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>

#include <Eigen/Geometry>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel
{
// Puts a backslash before quotes and backslashes only, so a"b is written as "a\"b"; other
// characters pass unchanged. Empty text still yields a pair of quotes, which YAML reads as an
// empty string rather than null.
std::string YamlString(const std::string& text)
{
  std::string quoted = "\"";
  for (char c : text)
  {
    if (c == '"' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

namespace
{

// Escapes in a single pass over the input, so the ampersand of an inserted entity is not escaped
// again: a<b becomes a&lt;b. An apostrophe can stay because the attributes are written in double
// quotes.
std::string XmlAttribute(const std::string& text)
{
  std::string escaped;
  for (char c : text)
  {
    switch (c)
    {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

void WriteEvidence(std::ostream& out, const AlignmentEvidence& evidence)
{
  const std::array<double, 6>& sharpness = evidence.axis_sharpness;
  // The sharpness values are picked by axis constant, so the printed order does not depend on the
  // array's layout. An axis is named only if the axes were probed; otherwise the field is an empty
  // string.
  out << "  evidence:\n"
      << "    child_points: " << evidence.child_points << "\n"
      << "    inlier_share: " << evidence.inlier_share << "\n"
      << "    inlier_rms_m: " << evidence.inlier_rms << "\n"
      << "    median_distance_m: " << evidence.median_distance << "\n"
      << "    ndt_likelihood: " << evidence.ndt_likelihood << "\n"
      << "    parent_ndt_likelihood: " << evidence.parent_ndt_likelihood << "\n"
      << "    likelihood_ratio: " << evidence.likelihood_ratio << "\n"
      << "    axis_sharpness: {x: " << sharpness[kAlongX] << ", y: " << sharpness[kAlongY]
      << ", z: " << sharpness[kAlongZ] << ", roll: " << sharpness[kAboutX] << ", pitch: " << sharpness[kAboutY]
      << ", yaw: " << sharpness[kAboutZ] << "}\n"
      << "    weakest_axis: " << YamlString(evidence.probed ? AxisName(evidence.weakest_axis) : "") << "\n"
      << "    sensor_distance_m: " << evidence.sensor_distance << "\n";
}

void WriteVerdict(std::ostream& out, const Verdict& verdict)
{
  // An empty list needs the explicit [], since a bare key would read as null.
  out << "verdict:\n"
      << "  pass: " << (verdict.pass ? "true" : "false") << "\n"
      << "  reasons:" << (verdict.reasons.empty() ? " []" : "") << "\n";
  for (const std::string& reason : verdict.reasons)
    out << "    - " << YamlString(reason) << "\n";
  out << "  advice: " << YamlString(verdict.advice) << "\n";
  WriteEvidence(out, verdict.evidence);
}
}  // namespace

std::string FormatResult(const CalibrationResult& result)
{
  const Eigen::Matrix4f& m = result.transform;
  const Pose pose = PoseOf(m);
  // Eigen's conversion to a quaternion expects a pure rotation, so it gets NearestRotation's
  // result, not the float matrix's own block.
  const Eigen::Quaterniond q(NearestRotation(m));
  const EstimateSpread& spread = result.spread;

  std::ostringstream out;
  // Nine significant digits are enough to read a float back exactly.
  out.precision(9);
  out << "# ostrel calibration: the child frame's pose in the parent frame\n"
      << "parent_frame: " << YamlString(result.parent_frame) << "\n"
      << "child_frame: " << YamlString(result.child_frame) << "\n"
      << "x: " << m(0, 3) << "\ny: " << m(1, 3) << "\nz: " << m(2, 3) << "\n"
      << "roll: " << pose.roll << "\npitch: " << pose.pitch << "\nyaw: " << pose.yaw << "\n"
      << "quaternion: {x: " << q.x() << ", y: " << q.y() << ", z: " << q.z() << ", w: " << q.w() << "}\n"
      << "matrix:\n";
  for (int row = 0; row < 4; ++row)
    out << "  - [" << m(row, 0) << ", " << m(row, 1) << ", " << m(row, 2) << ", " << m(row, 3) << "]\n";
  out << "spread:\n"
      << "  estimates: " << spread.estimates << "\n"
      << "  converged: " << spread.converged << "\n"
      << "  mean_fitness_score: " << spread.mean_fitness_score << "\n"
      << "  translation_stddev_cm: [" << spread.translation_stddev_cm.x() << ", "
      << spread.translation_stddev_cm.y() << ", " << spread.translation_stddev_cm.z() << "]\n"
      << "  rotation_rms_deg: " << spread.rotation_rms_deg << "\n"
      << "  trustworthy: " << (result.verdict.pass ? "true" : "false") << "\n";
  WriteVerdict(out, result.verdict);
  // A second stream starts at the default precision, so it needs its own setting to match the pose
  // above.
  std::ostringstream args;
  args.precision(9);
  args << m(0, 3) << " " << m(1, 3) << " " << m(2, 3) << " " << q.x() << " " << q.y() << " " << q.z() << " "
       << q.w() << " " << result.parent_frame << " " << result.child_frame;
  // Two layers of escaping, innermost first: XML for each attribute value, then YAML around the
  // whole element. A YAML reader undoes the outer one and is left with valid XML.
  out << "launch: " << YamlString("<node pkg=\"ostrel\" type=\"static_transform_publisher\" name=\"" +
                                  XmlAttribute("ostrel_" + result.child_frame) + "\" args=\"" +
                                  XmlAttribute(args.str()) + "\"/>")
      << "\n";
  return out.str();
}

// The temporary file lies beside the target because rename replaces a file in one step only within
// one file system. Once it exists, each failure path removes it.
std::string WriteFileAtomically(const std::string& path, const std::string& content)
{
  std::string temporary = path + ".XXXXXX";
  // mkstemp replaces the X's in place, so from here the string holds the real name that rename and
  // unlink need.
  const int fd = mkstemp(&temporary[0]);
  if (fd < 0)
    return std::strerror(errno);
  const char* data = content.data();
  std::size_t left = content.size();
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. Empty
  // content skips it and gives an empty file.
  while (left > 0)
  {
    const ssize_t written = write(fd, data, left);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
    {
      // Taken before close and unlink, either of which may overwrite errno.
      const std::string reason = std::strerror(errno);
      close(fd);
      unlink(temporary.c_str());
      return reason;
    }
    data += written;
    left -= written;
  }
  // mkstemp creates the file private; a result is for anyone who may read the directory.
  fchmod(fd, 0644);
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  const bool flushed = fsync(fd) == 0;
  std::string reason = flushed ? "" : std::strerror(errno);
  close(fd);
  if (flushed && std::rename(temporary.c_str(), path.c_str()) == 0)
    return "";
  // Still empty only when the flush succeeded and the rename failed, so errno is the rename's.
  if (reason.empty())
    reason = std::strerror(errno);
  unlink(temporary.c_str());
  return reason;
}
}  // namespace ostrel
