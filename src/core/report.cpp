#include "ostrel/core/report.h"

#include <algorithm>
#include <cctype>

#include <Eigen/Geometry>

namespace ostrel
{
namespace
{
// The command line is meant to be pasted into a shell, and frame ids come from
// whoever publishes the clouds: anything beyond a plain ROS name is quoted so
// that it stays one argument and runs nothing.
std::string ShellWord(const std::string& word)
{
  const bool plain = std::all_of(word.begin(), word.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '/' || c == '.' || c == '-' || c == ':';
  });
  if (plain)
    return word;
  std::string quoted = "'";
  for (char c : word)
    quoted += (c == '\'' ? std::string("'\\''") : std::string(1, c));
  return quoted + "'";
}
}  // namespace

void WriteRegistrationSummary(std::ostream& out, bool converged, double fitness_score, double probability,
                              const std::string& parent_frame, const std::string& child_frame)
{
  out << "Normal Distributions Transform converged:" << converged << " score: " << fitness_score
      << " prob:" << probability << std::endl;
  out << "transformation from " << child_frame << " to " << parent_frame << std::endl;
}

void WriteTransformReport(std::ostream& out, const Eigen::Matrix4f& transform, const std::string& parent_frame,
                          const std::string& child_frame)
{
  const Eigen::Vector3f translation_vector = transform.block<3, 1>(0, 3);
  const Eigen::Matrix3f rotation_matrix = transform.block<3, 3>(0, 0);
  // Z, Y, X order: yaw, pitch, roll, as static_transform_publisher takes them.
  const Eigen::Vector3f angles = rotation_matrix.eulerAngles(2, 1, 0);

  out << "This transformation can be replicated using:" << std::endl;
  out << "rosrun tf static_transform_publisher " << translation_vector.transpose() << " " << angles.transpose()
      << " " << ShellWord("/" + parent_frame) << " " << ShellWord("/" + child_frame) << " 10" << std::endl;
  out << "Corresponding transformation matrix:" << std::endl;
  out << std::endl;
  out << transform << std::endl;
  out << std::endl;
}
}  // namespace ostrel
