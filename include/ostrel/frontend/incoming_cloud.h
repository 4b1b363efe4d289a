#ifndef OSTREL_FRONTEND_INCOMING_CLOUD_H
#define OSTREL_FRONTEND_INCOMING_CLOUD_H

#include <cstddef>
#include <string>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "ostrel/frontend/cloud_message.h"

namespace ostrel
{
// Empty when the message can be converted to a cloud of pcl::PointXYZI without
// reading outside its data and with real coordinates, otherwise why not.
std::string FindMessageDefect(const CloudMessage& msg);

// Converts a received message into `out_cloud` with the PCL conversion, or says
// why it cannot be used (empty when it can). A cloud that holds non-finite
// coordinates comes out not dense, whatever the message claims. A finite point
// beyond ostrel/core/bounds.h's kMaxCoordinate is dropped like a NaN (its x, y, z
// made NaN, so that an organized cloud keeps its layout); `out_far_points`, when
// given, gets how many. With `in_needs_points`, a cloud without a single usable
// point is refused too.
std::string ConvertIncomingCloud(const CloudMessage& in_msg, pcl::PointCloud<pcl::PointXYZI>& out_cloud,
                                 bool in_needs_points, std::size_t* out_far_points = nullptr);

// What a front end must say about a pair it can use, and the frame names it reports it with.
struct PairNotes
{
  std::string parent_frame;  // the message's frame, or the name it is reported as (see UsableFrameName)
  std::string child_frame;
  // WARN lines without the "[ostrel] " prefix: one per cloud that lost points,
  // one per frame name replaced (the first time it is seen).
  std::vector<std::string> warnings;
};

// Converts both clouds of a pair, the parent first, as ConvertIncomingCloud does.
// Empty when both can be used, otherwise why the pair cannot, naming the cloud
// and its frame: "child cloud (frame 'lidar_rear') is empty". For a usable
// pair, `out_notes` (when given) gets what to say and the names to report.
std::string ConvertIncomingPair(const CloudMessage& in_parent_msg, const CloudMessage& in_child_msg,
                                pcl::PointCloud<pcl::PointXYZI>& out_parent, pcl::PointCloud<pcl::PointXYZI>& out_child,
                                bool in_needs_points, PairNotes* out_notes = nullptr);

// Each point's FLOAT32 `time` (seconds from the cloud's stamp, as drivers of
// spinning LiDARs publish it), in the order ConvertIncomingCloud gives the
// points; empty when the message has no such field or cannot be converted.
std::vector<float> ReadPointTimes(const CloudMessage& msg);
}  // namespace ostrel

#endif  // OSTREL_FRONTEND_INCOMING_CLOUD_H
