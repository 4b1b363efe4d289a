/*
 * Turns a ROS cloud message into a PCL cloud, checking first that the sizes the message states
 * agree with each other and with its data. That order matters, because the PCL conversion copies
 * bytes by those stated sizes. After converting, the points are counted where needed to correct
 * the dense flag and to turn away clouds without a usable point. Problems come back as text, and
 * an empty string means none.
 */
#include "ostrel/incoming_cloud.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>

#include <pcl_conversions/pcl_conversions.h>

namespace ostrel
{
namespace
{
std::uint64_t DatatypeSize(std::uint8_t datatype)
{
  switch (datatype)
  {
    case sensor_msgs::PointField::INT8:
    case sensor_msgs::PointField::UINT8:
      return 1;
    case sensor_msgs::PointField::INT16:
    case sensor_msgs::PointField::UINT16:
      return 2;
    case sensor_msgs::PointField::INT32:
    case sensor_msgs::PointField::UINT32:
    case sensor_msgs::PointField::FLOAT32:
      return 4;
    case sensor_msgs::PointField::FLOAT64:
      return 8;
    default:
      return 0;  // not a type the conversion knows, so it never reads the field
  }
}

// The entry the PCL conversion takes for a float field of the point: the first
// one of that name that is FLOAT32 with a count of 1 or 0.
const sensor_msgs::PointField* FindConvertedField(const sensor_msgs::PointCloud2& msg, const std::string& name)
{
  for (const auto& field : msg.fields)
  {
    if (field.name == name && field.datatype == sensor_msgs::PointField::FLOAT32 && field.count <= 1)
      return &field;
  }
  return nullptr;
}
}  // namespace

// The checks build on each other: the rows fit in the data, the points fit in a row, and the
// fields fit in a point. Together they keep each field the conversion reads inside the buffer.
// Only x, y and z are required; a missing intensity is no defect here.
std::string FindMessageDefect(const sensor_msgs::PointCloud2& msg)
{
  std::ostringstream reason;
  // Widened to 64 bits before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass the
  // check.
  const std::uint64_t needed_bytes = std::uint64_t{msg.row_step} * msg.height;
  if (msg.data.size() < needed_bytes)
  {
    reason << "data holds " << msg.data.size() << " bytes but row_step " << msg.row_step << " x height "
           << msg.height << " needs " << needed_bytes;
    return reason.str();
  }
  const std::uint64_t row_bytes = std::uint64_t{msg.point_step} * msg.width;
  if (msg.row_step < row_bytes)
  {
    reason << "row_step " << msg.row_step << " is below point_step " << msg.point_step << " x width " << msg.width;
    return reason.str();
  }
  for (const auto& field : msg.fields)
  {
    // A count of 0 is taken as 1, so a FLOAT32 at offset 8 ends at byte 12 either way.
    const std::uint64_t end = field.offset + DatatypeSize(field.datatype) * std::max<std::uint32_t>(field.count, 1);
    if (DatatypeSize(field.datatype) != 0 && end > msg.point_step)
    {
      reason << "field '" << field.name << "' ends at byte " << end << ", beyond point_step " << msg.point_step;
      return reason.str();
    }
  }
  for (const char* axis : {"x", "y", "z"})
  {
    const sensor_msgs::PointField* field = FindConvertedField(msg, axis);
    // FindConvertedField also accepts a count of 0, but an axis has to state exactly 1.
    if (field == nullptr || field->count != 1)
    {
      reason << "field '" << axis << "' is missing or not FLOAT32 with count 1";
      return reason.str();
    }
  }
  return "";
}

// A point counts only if all three coordinates are finite; its intensity is not looked at.
std::size_t CountFinitePoints(const pcl::PointCloud<pcl::PointXYZI>& cloud)
{
  return std::count_if(cloud.points.begin(), cloud.points.end(), [](const pcl::PointXYZI& point) {
    return std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z);
  });
}
// Returns a phrase to follow the cloud's name, such as "is empty", or an empty string on success.
// A malformed message leaves `out_cloud` untouched.
std::string ConvertIncomingCloud(const sensor_msgs::PointCloud2& in_msg, pcl::PointCloud<pcl::PointXYZI>& out_cloud,
                                 bool in_needs_points)
{
  const std::string defect = FindMessageDefect(in_msg);
  if (!defect.empty())
    return "is malformed: " + defect;
  pcl::fromROSMsg(in_msg, out_cloud);
  // A cloud already marked as not dense has no flag to correct, so the count is skipped unless the
  // caller needs points.
  if (!out_cloud.is_dense && !in_needs_points)
    return "";
  const std::size_t finite_points = CountFinitePoints(out_cloud);
  // Drivers flag organized clouds dense although missing returns are NaN; PCL trusts that flag.
  if (finite_points != out_cloud.size())
    out_cloud.is_dense = false;
  // Both cases have zero finite points, so emptiness decides which is reported.
  if (in_needs_points && finite_points == 0)
    return out_cloud.empty() ? "is empty" : "has no finite points";
  return "";
}
}  // namespace ostrel
