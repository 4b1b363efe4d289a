/*
 * Prepares frame names for people and terminals, and prints the plain-text registration report.
 * Names shown as text go through PrintableText, which escapes control bytes, while names in the
 * command to paste go through ShellWord, which quotes them. UsableFrameName instead replaces such
 * bytes, for a name that is to be used further.
 */
#include "ostrel/core/result/report.h"

#include <Eigen/Geometry>

#include "ostrel/core/result/publishing.h"

namespace ostrel
{
namespace
{
// Takes an unsigned char so that UTF-8 bytes from 0x80 up do not compare as negative and count as
// control characters.
bool IsControl(unsigned char c)
{
  return c < 0x20 || c == 0x7f;
}
}  // namespace

std::string PrintableText(const std::string& text)
{
  static const char kHex[] = "0123456789abcdef";
  std::string printable;
  for (const char c : text)
  {
    const unsigned char byte = static_cast<unsigned char>(c);
    // A line feed, byte 0x0a, becomes the four characters \x0a: high half first, then low.
    if (IsControl(byte))
      printable += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xf];
    else
      printable += c;
  }
  return printable;
}

std::string UsableFrameName(const std::string& name, const std::string& fallback)
{
  // Only an empty name takes the fallback, which is returned unchanged.
  if (name.empty())
    return fallback;
  std::string usable = name;
  // One underscore per control byte, so the length stays: a, tab, b becomes a_b.
  std::replace_if(
      usable.begin(), usable.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); }, '_');
  return usable;
}

void WriteRegistrationSummary(std::ostream& out, bool converged, double fitness_score, double probability,
                              const std::string& parent_frame, const std::string& child_frame)
{
  out << "Normal Distributions Transform converged:" << converged << " score: " << fitness_score
      << " prob:" << probability << std::endl;
  out << "transformation from " << PrintableText(child_frame) << " to " << PrintableText(parent_frame) << std::endl;
}

void WriteTransformReport(std::ostream& out, const Eigen::Matrix4f& transform, const std::string& parent_frame,
                          const std::string& child_frame)
{
  // Translation is the last column, rotation the upper left 3x3 block; transpose() below prints
  // each vector on one line.
  const Eigen::Vector3f translation_vector = transform.block<3, 1>(0, 3);
  const Eigen::Matrix3f rotation_matrix = transform.block<3, 3>(0, 0);
  // Z, Y, X order: yaw, pitch, roll, as static_transform_publisher takes them.
  const Eigen::Vector3f angles = rotation_matrix.eulerAngles(2, 1, 0);

  out << "This transformation can be replicated using:" << std::endl;
  // Frame ids come from whoever publishes the clouds: quoted so that the pasted line runs nothing else.
  out << "rosrun tf static_transform_publisher " << translation_vector.transpose() << " " << angles.transpose() << " "
      << ShellWord("/" + parent_frame) << " " << ShellWord("/" + child_frame) << " 10" << std::endl;
  out << "Corresponding transformation matrix:" << std::endl;
  out << std::endl;
  out << transform << std::endl;
  out << std::endl;
}
}  // namespace ostrel
