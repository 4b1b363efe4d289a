/*
 * Formats a calibration result as YAML text and writes text to a file so that a reader finds the
 * old content or the new, not a half-written mix. FormatResult emits the sections in a fixed order
 * through the Write helpers, which share its stream and therefore its precision. Free text goes
 * through YamlString. WriteFileAtomically knows nothing of the format: it refuses unsuitable
 * paths, follows symlinks to the real target, fills a temporary file beside it and renames that
 * into place. Its helpers report an empty string for success and a reason otherwise.
 */
#include "ostrel/core/result/result_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>

#include <Eigen/Geometry>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ostrel/core/result/describe_result.h"
#include "ostrel/core/result/publishing.h"
#include "ostrel/core/result/report.h"
#include "ostrel/core/verdict/describe_verdict.h"

namespace ostrel
{
// A YAML double-quoted scalar that loads back as `text`, byte for byte where
// `text` is UTF-8: control characters, DEL, C1 controls and the Unicode line
// breaks (which YAML would fold) escaped, the rest as it is.
std::string YamlString(const std::string& text)
{
  static const char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (std::size_t i = 0; i < text.size(); ++i)
  {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Past the end these read as 0, so a sequence cut short matches neither multi-byte case below
    // and is copied as it is.
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const unsigned char after = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if (c == '"' || c == '\\')
      quoted += std::string("\\") + static_cast<char>(c);
    else if (c == '\n')
      quoted += "\\n";
    else if (c < 0x20 || c == 0x7f)
      quoted += std::string("\\x") + kHex[c >> 4] + kHex[c & 0xf];
    else if (c == 0xc2 && next >= 0x80 && next <= 0x9f)  // U+0080 to U+009F
    {
      // YAML's \x names a code point, not a byte: U+0085 is stored as c2 85 and written as \x85.
      // The lead byte is dropped and the second one skipped.
      quoted += std::string("\\x") + kHex[next >> 4] + kHex[next & 0xf];
      ++i;
    }
    else if (c == 0xe2 && next == 0x80 && (after == 0xa8 || after == 0xa9))  // U+2028, U+2029
    {
      // \L and \P are YAML's own escapes for these two separators. Adding 2 here and the loop's 1
      // passes all three bytes.
      quoted += after == 0xa8 ? "\\L" : "\\P";
      i += 2;
    }
    else
      quoted += static_cast<char>(c);
  }
  return quoted + "\"";
}

namespace
{
void WriteEvidence(std::ostream& out, const AlignmentEvidence& evidence)
{
  // Indexed by the named axes, so the printed order does not depend on the array's. The weakest
  // axis is written as an empty string when no probing was done.
  const std::array<double, 6>& sharpness = evidence.axis_sharpness;
  out << "  evidence:\n"
      << "    child_points: " << evidence.child_points << "\n"
      << "    observed_share: " << evidence.observed_share << "\n"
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

// The caller picks the indent to match the nesting: two spaces under matrix, four under mean.
void WriteMatrix(std::ostream& out, const Eigen::Matrix4f& m, const char* indent)
{
  for (int row = 0; row < 4; ++row)
    out << indent << "- [" << m(row, 0) << ", " << m(row, 1) << ", " << m(row, 2) << ", " << m(row, 3) << "]\n";
}

// A bound the scene leaves free is written as YAML's infinity.
std::string Bound(double bound, double unit)
{
  // A stream would print plain inf, which YAML loads as a string. NaN is not finite either and is
  // written the same way.
  if (!std::isfinite(bound))
    return ".inf";
  // A stream of its own keeps the four significant digits from changing the caller's precision. A
  // bound of 0.0123 m divided by 0.01 gives 1.23 cm.
  std::ostringstream text;
  text.precision(4);
  text << bound / unit;
  return text.str();
}

void WriteRefinement(std::ostream& out, const Refinement& refinement, const Eigen::Matrix4f& mean)
{
  const std::array<double, 6>& b = refinement.bound95;
  // Each unit is its size in metres or radians, so dividing by it converts.
  const double cm = 0.01;
  const double deg = M_PI / 180.0;
  out << "uncertainty: {x_cm: " << Bound(b[kBoundX], cm) << ", y_cm: " << Bound(b[kBoundY], cm)
      << ", z_cm: " << Bound(b[kBoundZ], cm) << ", roll_deg: " << Bound(b[kBoundRoll], deg)
      << ", pitch_deg: " << Bound(b[kBoundPitch], deg) << ", yaw_deg: " << Bound(b[kBoundYaw], deg) << "}\n"
      << "mean:\n"
      << "  matrix:\n";
  WriteMatrix(out, mean, "    ");
  out << "refinement:\n"
      << "  converged: " << (refinement.converged ? "true" : "false") << "\n"
      << "  scenes: " << refinement.scenes << "\n"
      << "  moved_cm: " << 100.0 * refinement.moved_m() << "\n"
      << "  moved_deg: " << refinement.moved_rad() / deg << "\n"
      << "  matched_points: " << refinement.matched_points << "\n"
      << "  residual_rms_m: " << refinement.residual_rms << "\n";
}

void WriteVerdict(std::ostream& out, const Verdict& verdict)
{
  // Without the explicit [] a verdict with no reasons would load as null instead of an empty list.
  out << "verdict:\n"
      << "  pass: " << (verdict.pass ? "true" : "false") << "\n"
      << "  reasons:" << (verdict.reasons.empty() ? " []" : "") << "\n";
  for (const std::string& reason : verdict.reasons)
    out << "    - " << YamlString(reason) << "\n";
  out << "  advice: " << YamlString(verdict.advice) << "\n";
  WriteEvidence(out, verdict.evidence);
}
// True when the folder `path` lies in resolves into /dev or /proc.
bool InSystemFolder(const std::string& path)
{
  const std::size_t slash = path.find_last_of('/');
  // Only the folder is resolved, since the file itself may not exist yet: a.yaml gives ".",
  // /a.yaml gives "/", /tmp/a.yaml gives /tmp.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char resolved[PATH_MAX];
  if (realpath(folder.c_str(), resolved) == nullptr)
    return false;  // a folder that is not there fails the write with its own reason
  const std::string real = resolved;
  // The slash added to the prefix keeps a sibling such as /developer from matching /dev; the
  // folder itself is matched by equality.
  for (const std::string system : {"/dev", "/proc"})
    if (real == system || real.compare(0, system.size() + 1, system + "/") == 0)
      return true;
  return false;
}

// The file a chain of symlinks from `path` ends at, in `target`: a result written through a
// link must land in the file it names, not replace the link with a file of its own. Empty, or
// why nothing may be written there.
std::string FollowLinks(const std::string& path, std::string& target)
{
  constexpr int kMostLinks = 40;  // the kernel's own limit on one lookup
  target = path;
  // Runs 41 times: 40 links may be followed, and the last pass must find something that is not a
  // link.
  for (int link = 0; link <= kMostLinks; ++link)
  {
    // /dev/stdout and /dev/fd/N are links that stat as whatever the stream is; the
    // rename would replace the link itself, among the system's devices.
    if (InSystemFolder(target))
      return DescribeRefusedPath(RefusedPath::kSystemFolder);
    struct stat entry;
    // The end of the chain. A missing file is accepted as well, as the place where a new one will
    // be made.
    if (lstat(target.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode))
      return "";
    char named[PATH_MAX];
    const ssize_t length = readlink(target.c_str(), named, sizeof named);
    // readlink adds no terminating zero and cuts silently, so a completely filled buffer is
    // treated as a name too long.
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof named))
      return std::strerror(length < 0 ? errno : ENAMETOOLONG);
    const std::string next(named, length);
    const std::size_t slash = target.find_last_of('/');
    // A relative link counts from the folder holding the link: /out/latest.yaml pointing to
    // run7.yaml gives /out/run7.yaml. An absolute one replaces the whole path.
    target = next[0] == '/' || slash == std::string::npos ? next : target.substr(0, slash + 1) + next;
  }
  return std::strerror(ELOOP);
}
}  // namespace

std::string FormatResult(const CalibrationResult& result)
{
  const Eigen::Matrix4f& m = result.T_parent_child;
  const Pose pose = PoseOf(m);
  // The quaternion conversion expects a pure rotation, so the matrix goes through NearestRotation
  // first; the matrix section below still prints the original entries.
  const Eigen::Quaterniond q(NearestRotation(m));
  const EstimateSpread& spread = result.spread;

  std::ostringstream out;
  // Nine significant digits are enough to read a float back exactly.
  out.precision(9);
  out << ResultHeading() << "\n"
      << "parent_frame: " << YamlString(result.parent_frame) << "\n"
      << "child_frame: " << YamlString(result.child_frame) << "\n"
      << "x: " << m(0, 3) << "\ny: " << m(1, 3) << "\nz: " << m(2, 3) << "\n"
      << "roll: " << pose.roll << "\npitch: " << pose.pitch << "\nyaw: " << pose.yaw << "\n"
      << "quaternion: {x: " << q.x() << ", y: " << q.y() << ", z: " << q.z() << ", w: " << q.w() << "}\n"
      << "matrix:\n";
  WriteMatrix(out, m, "  ");
  if (result.refinement)
    WriteRefinement(out, *result.refinement, result.mean_T_parent_child);
  // The trustworthy entry repeats the verdict's pass and is not worked out from the spread beside
  // it.
  out << "spread:\n"
      << "  estimates: " << spread.estimates << "\n"
      << "  converged: " << spread.converged << "\n"
      << "  mean_fitness_score: " << spread.mean_fitness_score << "\n"
      << "  translation_stddev_cm: [" << spread.translation_stddev_cm.x() << ", " << spread.translation_stddev_cm.y()
      << ", " << spread.translation_stddev_cm.z() << "]\n"
      << "  rotation_rms_deg: " << spread.rotation_rms_deg << "\n"
      << "  trustworthy: " << (result.verdict.pass ? "true" : "false") << "\n";
  if (result.time_offset_ms)
    out << "time_offset_ms: " << *result.time_offset_ms << "\n";
  WriteVerdict(out, result.verdict);
  const std::string& parent = result.parent_frame;
  const std::string& child = result.child_frame;
  // Non-empty when a frame name holds a dollar sign. The launch and URDF entries are then written
  // as ~, YAML's null, so their keys remain; the shell commands and the Python entry are still
  // written in full.
  const std::string substituted = FrameSubstitutedInLaunchFiles(parent, child);
  if (!substituted.empty())
    out << SubstitutedFrameComment(substituted) << "\n";
  out << "launch: " << (substituted.empty() ? YamlString(Ros1LaunchNode(m, parent, child)) : "~") << "\n"
      << "ros1_command: " << YamlString(Ros1StaticTransformCommand(m, parent, child)) << "\n"
      << Ros2CommandsComment() << "\n"
      << "ros2_command: " << YamlString(Ros2StaticTransformCommand(m, parent, child)) << "\n"
      << "ros2_launch: " << (substituted.empty() ? YamlString(Ros2LaunchNode(m, parent, child)) : "~") << "\n"

      << "urdf_joint: " << (substituted.empty() ? YamlString(UrdfJoint(m, parent, child)) : "~") << "\n"
      << "ros2_launch_py: " << YamlString(Ros2LaunchPython(m, parent, child)) << "\n"
      << "ros2_positional_command: " << YamlString(Ros2PositionalCommand(m, parent, child)) << "\n";
  return out.str();
}

std::string WriteFileAtomically(const std::string& path, const std::string& content)
{
  // The rename would put a plain file in place of a device, a FIFO or a socket.
  struct stat existing;
  // stat follows links, so this judges what the path finally leads to. A path that does not exist
  // yet passes.
  if (stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
    return DescribeRefusedPath(RefusedPath::kNotARegularFile);
  std::string target;
  const std::string refused = FollowLinks(path, target);
  if (!refused.empty())
    return refused;
  // In the target's own folder, because rename works only within one filesystem. mkstemp fills in
  // the six X's with a unique ending.
  std::string temporary = target + ".XXXXXX";
  const int fd = mkstemp(&temporary[0]);
  if (fd < 0)
    return std::strerror(errno);
  const char* data = content.data();
  std::size_t left = content.size();
  // write may take only part: if 4096 of 5000 bytes go out, data moves on by 4096 and 904 are
  // left. An interrupted call is simply repeated.
  while (left > 0)
  {
    const ssize_t written = write(fd, data, left);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
    {
      // Saved before close and unlink, which may overwrite errno.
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
  // Flushed before the rename, so that after a crash the target's name does not lead to content
  // that had not reached the disk.
  const bool flushed = fsync(fd) == 0;
  std::string reason = flushed ? "" : std::strerror(errno);
  close(fd);
  // rename swaps the name in one step, and is tried only after a successful flush.
  if (flushed && std::rename(temporary.c_str(), target.c_str()) == 0)
    return "";
  // An empty reason here means the flush worked and the rename failed, so errno is the rename's.
  // It is read before unlink can change it.
  if (reason.empty())
    reason = std::strerror(errno);
  // Removing the temporary leaves the folder and any earlier result as they were.
  unlink(temporary.c_str());
  return reason;
}
}  // namespace ostrel
