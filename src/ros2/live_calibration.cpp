/*
 * Calibrates two point cloud streams against each other while they arrive. AddCloud feeds the
 * pairing, which hands matched clouds to OnPair; that runs the pair step, writes the report and
 * passes the merged cloud and the estimate to the outputs. Once a result is there, ReportFinish
 * saves and prints it and may end the intake of clouds. CheckPairing judges the counters raised
 * since its last run, and Stop gives the closing lines from state that is readable while a pair
 * still registers.
 */
#include "live_calibration.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iostream>

#include <pcl/conversions.h>
#include <Eigen/Geometry>

#include "ostrel/core/pose.h"

namespace ostrel_ros2
{
namespace
{
// Both prefixes have to match the completion lines exactly, leading spaces included; otherwise
// Ros2CommandFirst leaves the order as it is.
constexpr char kRos1CommandLine[] = "  ROS 1: ";
constexpr char kRos2CommandLine[] = "  ROS 2: ";

// compare clips the length to the text, so a text shorter than the prefix is simply unequal.
bool StartsWith(const std::string& text, const char* prefix)
{
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The attribute makes the compiler check the arguments against the format. It stands on a separate
// declaration because GCC does not accept it in this place on a definition.
std::string Printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printed(const char* format, ...)
{
  // Longer output is cut at 1023 characters and still ends in NUL; a long topic list can reach
  // that.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}
}  // namespace

ostrel::UserLines Ros2CommandFirst(ostrel::UserLines lines)
{
  // Writing i + 1 < size() keeps an empty list from wrapping around, as size() - 1 would.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    if (StartsWith(lines[i].text, kRos1CommandLine) && StartsWith(lines[i + 1].text, kRos2CommandLine))
      std::swap(lines[i], lines[i + 1]);
  return lines;
}

ostrel::CloudMessage ToMessage(const ostrel::Cloud& cloud, const std::string& frame_id)
{
  pcl::PCLPointCloud2 blob;
  pcl::toPCLPointCloud2(cloud, blob);
  ostrel::CloudMessage message;
  // A stamp of 1500000 becomes 1500000000 ns; digits below a microsecond are not in the PCL stamp.
  message.stamp_ns = static_cast<std::int64_t>(cloud.header.stamp) * 1000;  // PCL stamps are microseconds
  message.frame_id = frame_id;
  message.height = blob.height;
  message.width = blob.width;
  for (const pcl::PCLPointField& field : blob.fields)
    message.fields.push_back({field.name, field.offset, field.datatype, field.count});
  message.is_bigendian = blob.is_bigendian;
  message.point_step = blob.point_step;
  message.row_step = blob.row_step;
  message.data = std::move(blob.data);
  message.is_dense = blob.is_dense;
  return message;
}

LiveCalibration::LiveCalibration(const ostrel::FrontendSettings& settings, const RosLog& log, LiveOutputs outputs,
                                 const std::string& parent_topic, const std::string& child_topic)
  : settings_(settings),
    log_(log),
    outputs_(std::move(outputs)),
    topics_{parent_topic, child_topic},
    pair_step_(settings.config)
{
  // The callbacks capture `this` and use the members initialized above. `log_` is a reference, so
  // the log must outlive this object.
  pairing_.reset(
      new ostrel::CloudPairing([this](const ostrel::CloudPairing::CloudMsg& parent,
                                      const ostrel::CloudPairing::CloudMsg& child) { OnPair(parent, child); },
                               [this](const ostrel::UserLines& lines) { log_.Lines(lines); }, ostrel::kPairingQueueSize,
                               settings.max_waiting_bytes()));
}

void LiveCalibration::AddCloud(int index, const ostrel::CloudMessage::ConstPtr& cloud)
{
  // Seconds in a double serve only the message in CheckPairing: for present-day epoch stamps the
  // resolution is about 0.24 microseconds, enough for its six decimals.
  last_stamp_[index] = static_cast<double>(cloud->stamp_ns) * 1e-9;
  ++clouds_since_check_[index];
  if (!finished_)
    pairing_->Add(index, cloud);
}

void LiveCalibration::OnPair(const ostrel::CloudPairing::CloudMsg& parent_msg,
                             const ostrel::CloudPairing::CloudMsg& child_msg)
{
  ++pairs_since_check_;
  registering_ = true;
  ostrel::PairStepResult step = pair_step_.Add(*parent_msg, *child_msg);
  registering_ = false;
  // Copied into an atomic because Stop may run on another thread and must not look into pair_step_
  // while Add works on it.
  pairs_counted_ = pair_step_.calibration().count();
  log_.Lines(step.lines);
  // A skipped or held pair has had its lines logged, but nothing is reported or published for it.
  if (step.skipped || step.held)
    return;
  parent_frame_ = step.parent->header.frame_id;  // as reported: a name tf2 would refuse is replaced
  child_frame_ = step.child->header.frame_id;
  ostrel::WriteReport(std::cout, step);
  std::cout.flush();
  // The pair that brings the result is still merged and published below, even when
  // shutdown_when_done has set finished_.
  if (step.outcome.result)
    ReportFinish(*step.outcome.result);

  ostrel::Cloud::Ptr merged(new ostrel::Cloud);
  ostrel::MergeClouds(*step.child, *step.parent, step.answer, *merged);
  const std::int64_t stamp_ns = static_cast<std::int64_t>(merged->header.stamp) * 1000;
  // Drops this step's hold on both input clouds before ToMessage makes another copy of the merged
  // points, which lowers the memory peak if nobody else holds them.
  step.parent.reset();
  step.child.reset();
  // An output may be left unset, and calling an empty std::function throws.
  if (outputs_.publish_cloud)
    outputs_.publish_cloud(ToMessage(*merged, parent_frame_));
  if (outputs_.publish_transforms)
    Broadcast(stamp_ns, step.answer);
}

void LiveCalibration::ReportFinish(const ostrel::CalibrationResult& result)
{
  // Set well before finished_, so a caller that sees finished() also finds the right exit status.
  if (settings_.shutdown_when_done)
    exit_status_ = result.verdict.pass ? 0 : 2;
  log_.Lines(ostrel::DescribeFinish(result));
  // A failed write costs only an error line: the result is still printed and kept for Stop. With
  // an empty path neither line is logged.
  const ostrel::ResultLocation location = ostrel::SaveResult(settings_.result_file, result);
  if (!location.path.empty() && location.failure.empty())
    log_.Info("Result written to " + location.path);
  else if (!location.path.empty())
    log_.Error("Could not write result_file " + location.path + ": " + location.failure);
  log_.Lines(Ros2CommandFirst(ostrel::CompletionLines(result, location)));
  // Neither member is atomic. Storing complete_ below is what hands both to a thread in Stop, so
  // they must not be written after it.
  result_ = result;
  result_location_ = location;
  complete_ = true;  // after the result: Stop may read it from the stop watch
  if (settings_.shutdown_when_done)
  {
    log_.Info("Calibration done: shutting down (shutdown_when_done), exit status " +
              std::to_string(exit_status_.load()));
    finished_ = true;
  }
  else
    log_.Info(
        "Calibration done: the result above is final. The node goes on applying it to every pair and "
        "publishing the merged cloud; stop it (Ctrl-C) when you have seen enough.");
}

void LiveCalibration::Broadcast(std::int64_t stamp_ns, const Eigen::Matrix4f& T_parent_child)
{
  // tf2 refuses a frame as its own parent and unnamed frames.
  if (parent_frame_.empty() || child_frame_.empty() || parent_frame_ == child_frame_)
  {
    // This runs for each published pair, so the warning is given once; the merged cloud goes out
    // regardless.
    if (!frames_warned_)
      log_.Warn("Not broadcasting the estimate: parent frame '" + parent_frame_ + "' and child frame '" + child_frame_ +
                "' must be two different names");
    frames_warned_ = true;
    return;
  }
  StampedTransform transform;
  transform.stamp_ns = stamp_ns;
  transform.parent_frame = parent_frame_;
  transform.child_frame = child_frame_;
  transform.translation = T_parent_child.block<3, 1>(0, 3).cast<double>();
  // A quaternion can only be taken from a true rotation, which a float estimate meets only up to
  // rounding.
  const Eigen::Quaterniond rotation(ostrel::NearestRotation(T_parent_child));
  transform.rotation_xyzw = rotation.coeffs();  // Eigen keeps x, y, z, w
  outputs_.publish_transforms({transform});
}

// Asks the graph anew on each call. It says "none" both for an empty answer and when no lookup was
// supplied.
std::string LiveCalibration::KnownCloudTopics() const
{
  std::string listed;
  if (outputs_.known_cloud_topics)
    for (const std::string& topic : outputs_.known_cloud_topics())
      listed += (listed.empty() ? "" : ", ") + topic;
  return "The graph knows these sensor_msgs/msg/PointCloud2 topics: " + (listed.empty() ? std::string("none") : listed);
}

// The counters cover the time since the previous call, so the seconds named in the messages hold
// only if this runs every kCheckSeconds.
void LiveCalibration::CheckPairing()
{
  const bool parent_silent = clouds_since_check_[0] == 0;
  const bool child_silent = clouds_since_check_[1] == 0;
  const int count = pair_step_.calibration().count();
  for (int silent = 0; silent < 2; ++silent)
  {
    const int other = 1 - silent;
    // Exactly one silent topic is reported at each check for as long as it lasts, unlike the
    // silence of both below.
    if (clouds_since_check_[silent] == 0 && clouds_since_check_[other] > 0)
      log_.Warn(
          Printed("No %s cloud on %s in the last %.0f s, while %s brought %d: is that driver running, and is "
                  "the topic name right? %s",
                  silent == 0 ? "parent" : "child", topics_[silent].c_str(), kCheckSeconds, topics_[other].c_str(),
                  clouds_since_check_[other], KnownCloudTopics().c_str()));
  }
  if (parent_silent && child_silent && !silence_reported_)
  {
    silence_reported_ = true;
    // Pairs are numbered from 0. With kRegisteredPairs at 100 and 60 pairs counted, the second
    // message names pair 59 and asks for 101 - 60 = 41 more. Above 100 the mean exists, so silence
    // needs no warning.
    if (count == 0)
      log_.Warn(
          Printed("No cloud on %s or %s in the last %.0f s: are the drivers (or the bag) running, and are "
                  "the topic names right? %s",
                  topics_[0].c_str(), topics_[1].c_str(), kCheckSeconds, KnownCloudTopics().c_str()));
    else if (count <= ostrel::kRegisteredPairs)
      log_.Warn(
          Printed("No cloud for %.0f s after pair %d: %d more pairs are needed before the mean is formed at "
                  "pair %d. Has the bag ended? Play a longer recording, or this one again.",
                  kCheckSeconds, count - 1, ostrel::kRegisteredPairs + 1 - count, ostrel::kRegisteredPairs));
  }
  // One cloud on either topic is enough to let the next silence be reported again.
  if (!parent_silent || !child_silent)
    silence_reported_ = false;
  // Clocks that disagree by more than the pairing's queue spans stall it silently.
  if (pairs_since_check_ == 0 && clouds_since_check_[0] > 0 && clouds_since_check_[1] > 0)
    log_.Warn(
        Printed("No pair matched in the last %.0f s although both topics deliver: newest parent stamp %.6f, "
                "child stamp %.6f (%.3f s apart). Pairs are matched by stamp: do the two clocks agree?",
                kCheckSeconds, last_stamp_[0], last_stamp_[1], std::fabs(last_stamp_[0] - last_stamp_[1])));
  pairs_since_check_ = 0;
  clouds_since_check_[0] = clouds_since_check_[1] = 0;
}

void LiveCalibration::Stop() const
{
  // Until pair 100 has formed the mean there is no result, pair 99 included.
  const int count = pairs_counted_;
  // A count equal to kRegisteredPairs is still too early, because the pair with that number has
  // not come yet.
  if (count <= ostrel::kRegisteredPairs)
    log_.Warn(ostrel::StoppedEarly(count));
  // The report went on after the completion block; the answer is what stays on screen.
  if (complete_)
    log_.Lines(Ros2CommandFirst(ostrel::FinalLines(*result_, result_location_)));
  log_.Info("END");
}
}  // namespace ostrel_ros2
