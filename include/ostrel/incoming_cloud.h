#ifndef OSTREL_INCOMING_CLOUD_H
#define OSTREL_INCOMING_CLOUD_H

#include <cstddef>
#include <string>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <sensor_msgs/PointCloud2.h>

namespace ostrel
{
// Empty when the message can be converted to a cloud of pcl::PointXYZI without
// reading outside its data and with real coordinates, otherwise why not.
std::string FindMessageDefect(const sensor_msgs::PointCloud2& msg);

// Number of points whose x, y and z are all finite.
std::size_t CountFinitePoints(const pcl::PointCloud<pcl::PointXYZI>& cloud);

// Converts a received message into `out_cloud` with the PCL conversion, or says
// why it cannot be used (empty when it can). A cloud that holds non-finite
// coordinates comes out not dense, whatever the message claims. With
// `in_needs_points`, a cloud without a single finite point is refused too.
std::string ConvertIncomingCloud(const sensor_msgs::PointCloud2& in_msg, pcl::PointCloud<pcl::PointXYZI>& out_cloud,
                                 bool in_needs_points);

// Converts both clouds of a pair, the parent first, as ConvertIncomingCloud does.
// Empty when both can be used, otherwise why the pair cannot, naming the cloud
// and its frame: "child cloud (frame 'lidar_rear') is empty".
std::string ConvertIncomingPair(const sensor_msgs::PointCloud2& in_parent_msg,
                                const sensor_msgs::PointCloud2& in_child_msg,
                                pcl::PointCloud<pcl::PointXYZI>& out_parent, pcl::PointCloud<pcl::PointXYZI>& out_child,
                                bool in_needs_points);

// Each point's FLOAT32 `time` (seconds from the cloud's stamp, as drivers of
// spinning LiDARs publish it), in the order ConvertIncomingCloud gives the
// points; empty when the message has no such field or cannot be converted.
std::vector<float> ReadPointTimes(const sensor_msgs::PointCloud2& msg);

// The warning every front end logs for a pair dropped for `reason`.
std::string SkippedPairMessage(const std::string& reason);
}  // namespace ostrel

#endif  // OSTREL_INCOMING_CLOUD_H
