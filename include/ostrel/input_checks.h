#ifndef OSTREL_INPUT_CHECKS_H
#define OSTREL_INPUT_CHECKS_H

#include <cstddef>
#include <stdexcept>
#include <string>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <sensor_msgs/PointCloud2.h>

namespace ostrel
{
// The name every log line of the node starts with, whatever the node is called.
constexpr char kAppName[] = "ostrel";

// A parameter value the calibration cannot work with; what() names it and says why.
class ParameterError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

// Empty when `value` is usable for parameter `name`, otherwise why it is not.
// Every value must be finite; `must_be_positive` also demands a value above zero.
std::string CheckParameter(const std::string& name, double value, bool must_be_positive);

// Empty when the message can be converted to a cloud of pcl::PointXYZI without
// reading outside its data and with real coordinates, otherwise why not.
std::string FindMessageDefect(const sensor_msgs::PointCloud2& msg);

// Number of points whose x, y and z are all finite.
std::size_t CountFinitePoints(const pcl::PointCloud<pcl::PointXYZI>& cloud);
}  // namespace ostrel

#endif  // OSTREL_INPUT_CHECKS_H
