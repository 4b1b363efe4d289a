#include "ostrel/core/report.h"

#include <Eigen/Geometry>

#include "ostrel/core/publishing.h"

namespace ostrel
{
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
  // Frame ids come from whoever publishes the clouds: quoted so that the pasted line runs nothing else.
  out << "rosrun tf static_transform_publisher " << translation_vector.transpose() << " " << angles.transpose()
      << " " << ShellWord("/" + parent_frame) << " " << ShellWord("/" + child_frame) << " 10" << std::endl;
  out << "Corresponding transformation matrix:" << std::endl;
  out << std::endl;
  out << transform << std::endl;
  out << std::endl;
}
}  // namespace ostrel
