#include "ostrel/frontend/incoming_cloud.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include <pcl/conversions.h>

#include "ostrel/core/bounds.h"
#include "ostrel/core/result/report.h"

namespace ostrel
{
namespace
{
std::uint64_t DatatypeSize(std::uint8_t datatype)
{
  switch (datatype)
  {
    case CloudField::kInt8:
    case CloudField::kUint8:
      return 1;
    case CloudField::kInt16:
    case CloudField::kUint16:
      return 2;
    case CloudField::kInt32:
    case CloudField::kUint32:
    case CloudField::kFloat32:
      return 4;
    case CloudField::kFloat64:
      return 8;
    default:
      return 0;  // not a type the conversion knows, so it never reads the field
  }
}

// The entry the PCL conversion takes for a float field of the point: the first
// one of that name that is FLOAT32 with a count of 1 or 0.
const CloudField* FindConvertedField(const CloudMessage& msg, const std::string& name)
{
  for (const auto& field : msg.fields)
  {
    if (field.name == name && field.datatype == CloudField::kFloat32 && field.count <= 1)
      return &field;
  }
  return nullptr;
}
// The message entry each field of the point is copied from, by PCL's own matching
// rule (name, FLOAT32, count 1 or 0; a warning for a field it cannot find).
// PCL would also merge neighbouring copies whose gaps match the point's, but a
// merged copy overwrites a field the message keeps elsewhere: they stay apart.
pcl::MsgFieldMap MapFields(const CloudMessage& msg)
{
  std::vector<pcl::PCLPointField> fields;
  for (const CloudField& field : msg.fields)
  {
    fields.emplace_back();
    fields.back().name = field.name;
    fields.back().offset = field.offset;
    fields.back().datatype = field.datatype;
    fields.back().count = field.count;
  }
  pcl::MsgFieldMap field_map;
  pcl::detail::FieldMapper<pcl::PointXYZI> mapper(fields, field_map);
  pcl::for_each_type<pcl::traits::fieldList<pcl::PointXYZI>::type>(mapper);
  return field_map;
}

// What CopyPoints found while it copied.
struct CopiedPoints
{
  std::size_t far = 0;     // dropped as missing returns
  std::size_t usable = 0;  // finite and near
};

// One FLOAT32 of a message, wherever it lies in the data.
float LoadFloat(const std::uint8_t* at)
{
  float value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The PCL conversion, reading the message's data in place instead of copying it
// into an intermediate cloud first, each point checked for its reach as it is
// copied. The message has passed FindMessageDefect: x, y and z are one FLOAT32
// each; intensity is taken when it is one FLOAT32 too, and is 0 otherwise.
CopiedPoints CopyPoints(const CloudMessage& msg, pcl::PointCloud<pcl::PointXYZI>& cloud)
{
  // Where each member of the point comes from in the message's point, if anywhere.
  std::ptrdiff_t x = -1, y = -1, z = -1, intensity = -1;
  for (const pcl::detail::FieldMapping& mapping : MapFields(msg))
  {
    const auto from = static_cast<std::ptrdiff_t>(mapping.serialized_offset);
    if (mapping.struct_offset == offsetof(pcl::PointXYZI, x))
      x = from;
    else if (mapping.struct_offset == offsetof(pcl::PointXYZI, y))
      y = from;
    else if (mapping.struct_offset == offsetof(pcl::PointXYZI, z))
      z = from;
    else if (mapping.struct_offset == offsetof(pcl::PointXYZI, intensity))
      intensity = from;
  }
  const std::size_t points = std::size_t{msg.width} * msg.height;
  // PCL stamps in whole microseconds, and none before 1970.
  cloud.header.stamp = static_cast<std::uint64_t>(std::max<std::int64_t>(msg.stamp_ns, 0)) / 1000;
  cloud.header.frame_id = msg.frame_id;
  cloud.points.clear();
  cloud.points.reserve(points);
  cloud.width = msg.width;
  cloud.height = msg.height;
  cloud.is_dense = msg.is_dense;
  CopiedPoints copied;
  if (points == 0 || x < 0 || y < 0 || z < 0)
  {
    cloud.points.resize(points);
    return copied;  // rows without points cost no data, however many there are
  }
  for (std::uint32_t row = 0; row < msg.height; ++row)
  {
    const std::uint8_t* point = msg.data.data() + std::size_t{row} * msg.row_step;
    for (std::uint32_t col = 0; col < msg.width; ++col, point += msg.point_step)
    {
      // Built in place: a point assembled aside and then copied in stalls on its own stores.
      cloud.points.emplace_back(LoadFloat(point + x), LoadFloat(point + y), LoadFloat(point + z),
                                intensity < 0 ? 0.0f : LoadFloat(point + intensity));
      pcl::PointXYZI& copy = cloud.points.back();
      if (DropIfFar(copy))
        ++copied.far;
      else if (IsUsablePoint(copy))
        ++copied.usable;
    }
  }
  if (copied.far > 0)
    cloud.is_dense = false;
  return copied;
}
std::string FormatMetres(double metres)
{
  std::ostringstream text;
  text << metres << " m";
  return text.str();
}

// What is said about a cloud is said once, also when one cloud is handed in
// again and again (two PCD files are one pair, calibrated 101 times): a cloud
// is known again by its role, frame, stamp and what was found.
bool FirstTimeSaid(const char* role, const CloudMessage& msg, std::size_t far_points)
{
  static std::mutex last_mutex;
  static std::map<std::string, std::string> last_said;
  std::ostringstream key;
  key << msg.frame_id << '\0' << msg.stamp_ns << '\0' << far_points;
  const std::lock_guard<std::mutex> lock(last_mutex);
  std::string& last = last_said[role];
  if (last == key.str())
    return false;
  last = key.str();
  return true;
}

// The name the report and the result use for a frame: the data's, unless tf2
// or a terminal would not take it; a replacement is said once per name.
std::string NameForReport(const std::string& frame, const char* fallback, const char* role,
                          std::vector<std::string>& warnings)
{
  const std::string usable = UsableFrameName(frame, fallback);
  if (usable == frame)
    return frame;
  // A publisher that names every cloud anew must not grow this for ever: past that many, no more is said.
  constexpr std::size_t kNamesRemembered = 64;
  static std::mutex said_mutex;
  static std::set<std::string> said;
  const std::lock_guard<std::mutex> lock(said_mutex);
  if (said.size() < kNamesRemembered && said.insert(std::string(role) + '\0' + frame).second)
    warnings.push_back(std::string(role) + " cloud frame '" + PrintableText(frame) + "' " +
                       (frame.empty() ? "is empty" : "holds control characters") +
                       ", which tf2 and a terminal do not take: calling it '" + usable + "'");
  return usable;
}
}  // namespace

std::string FindMessageDefect(const CloudMessage& msg)
{
  std::ostringstream reason;
  const std::uint64_t needed_bytes = std::uint64_t{msg.row_step} * msg.height;
  if (msg.data.size() < needed_bytes)
  {
    reason << "data holds " << msg.data.size() << " bytes but row_step " << msg.row_step << " x height " << msg.height
           << " needs " << needed_bytes;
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
    const std::uint64_t end = field.offset + DatatypeSize(field.datatype) * std::max<std::uint32_t>(field.count, 1);
    if (DatatypeSize(field.datatype) != 0 && end > msg.point_step)
    {
      reason << "field '" << PrintableText(field.name) << "' ends at byte " << end << ", beyond point_step "
             << msg.point_step;
      return reason.str();
    }
  }
  for (const char* axis : {"x", "y", "z"})
  {
    const CloudField* field = FindConvertedField(msg, axis);
    if (field == nullptr || field->count != 1)
    {
      reason << "field '" << axis << "' is missing or not FLOAT32 with count 1";
      return reason.str();
    }
  }
  return "";
}

std::string ConvertIncomingCloud(const CloudMessage& in_msg, pcl::PointCloud<pcl::PointXYZI>& out_cloud,
                                 bool in_needs_points, std::size_t* out_far_points)
{
  const std::string defect = FindMessageDefect(in_msg);
  if (!defect.empty())
    return "is malformed: " + defect;
  const CopiedPoints copied = CopyPoints(in_msg, out_cloud);
  const std::size_t far_points = copied.far;
  if (out_far_points != nullptr)
    *out_far_points = far_points;
  if (!out_cloud.is_dense && !in_needs_points)
    return "";
  const std::size_t usable_points = copied.usable;
  // Drivers flag organized clouds dense although missing returns are NaN; PCL trusts that flag.
  if (usable_points != out_cloud.size())
    out_cloud.is_dense = false;
  if (in_needs_points && usable_points == 0 && far_points > 0)
    return "has no usable points: all " + std::to_string(far_points) + " finite ones lie beyond " +
           FormatMetres(kMaxCoordinate);
  if (in_needs_points && usable_points == 0)
    return out_cloud.empty() ? "is empty" : "has no finite points";
  return "";
}

std::string ConvertIncomingPair(const CloudMessage& in_parent_msg, const CloudMessage& in_child_msg,
                                pcl::PointCloud<pcl::PointXYZI>& out_parent, pcl::PointCloud<pcl::PointXYZI>& out_child,
                                bool in_needs_points, PairNotes* out_notes)
{
  const struct
  {
    const char* role;
    const CloudMessage& msg;
    pcl::PointCloud<pcl::PointXYZI>& cloud;
  } clouds[] = {{"parent", in_parent_msg, out_parent}, {"child", in_child_msg, out_child}};
  PairNotes notes;
  for (const auto& cloud : clouds)
  {
    const std::string named = std::string(cloud.role) + " cloud (frame '" + PrintableText(cloud.msg.frame_id) + "')";
    std::size_t far_points = 0;
    const std::string problem = ConvertIncomingCloud(cloud.msg, cloud.cloud, in_needs_points, &far_points);
    if (!problem.empty())
      return named + " " + problem;
    if (out_notes != nullptr && far_points > 0 && FirstTimeSaid(cloud.role, cloud.msg, far_points))
      notes.warnings.push_back(named + ": " + std::to_string(far_points) + " of its " +
                               std::to_string(cloud.cloud.size()) + " points lie beyond " +
                               FormatMetres(kMaxCoordinate) + " on an axis; dropped as missing returns");
  }
  if (out_notes == nullptr)
    return "";
  notes.parent_frame = NameForReport(in_parent_msg.frame_id, kDefaultParentFrame, "parent", notes.warnings);
  notes.child_frame = NameForReport(in_child_msg.frame_id, kDefaultChildFrame, "child", notes.warnings);
  *out_notes = std::move(notes);
  return "";
}

std::vector<float> ReadPointTimes(const CloudMessage& msg)
{
  const CloudField* field = FindConvertedField(msg, "time");
  if (field == nullptr || !FindMessageDefect(msg).empty())
    return {};
  std::vector<float> times(std::size_t{msg.width} * msg.height);
  std::size_t index = 0;
  for (std::uint32_t row = 0; row < msg.height; ++row)
  {
    const std::uint8_t* point = msg.data.data() + std::size_t{row} * msg.row_step + field->offset;
    for (std::uint32_t col = 0; col < msg.width; ++col, point += msg.point_step)
      std::memcpy(&times[index++], point, sizeof(float));
  }
  return times;
}
}  // namespace ostrel
