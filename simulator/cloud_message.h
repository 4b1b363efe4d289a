#ifndef OSTREL_SIMULATOR_CLOUD_MESSAGE_H
#define OSTREL_SIMULATOR_CLOUD_MESSAGE_H

#include <cstdint>
#include <random>
#include <string>

#include <ros/time.h>
#include <sensor_msgs/PointCloud2.h>

#include "lidar_model.h"

namespace ostrel_sim
{
// Gaussian range noise, reproducible: the same seed, frame and sensor always
// give the same sequence, and any two frames differ.
class RangeNoise
{
public:
  RangeNoise(double sigma, std::uint32_t seed, std::uint32_t frame, std::uint32_t sensor);
  float Next();

private:
  std::mt19937 engine_;
  std::normal_distribution<float> distribution_;
  bool silent_;
};

// Points are 32 bytes, as PCL lays out PointXYZI: float32 x, y, z at 0, 4, 8,
// float32 intensity at 16, and the beam's ring as uint16 at 20. With `with_time`
// each point also declares float32 `time` at 24: seconds from the cloud's stamp
// to when its ray fired, as drivers of spinning LiDARs publish it.
constexpr std::uint32_t kPointStep = 32;

// Every ray of the turn, height = rings and width = columns, row r holding
// ring r; rays without a return have NaN x, y, z and intensity 0.
sensor_msgs::PointCloud2Ptr MakeOrganizedCloud(const Scan& scan, RangeNoise& noise, const std::string& frame_id,
                                               const ros::Time& stamp, bool with_time = false);

// Only the rays that returned, in firing order (column by column, rings
// upwards within a column), as one row.
sensor_msgs::PointCloud2Ptr MakeDenseCloud(const Scan& scan, RangeNoise& noise, const std::string& frame_id,
                                           const ros::Time& stamp, bool with_time = false);
}  // namespace ostrel_sim

#endif  // OSTREL_SIMULATOR_CLOUD_MESSAGE_H
