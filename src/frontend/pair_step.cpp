#include "ostrel/frontend/pair_step.h"

#include "ostrel/core/pair_report.h"
#include "ostrel/core/search.h"
#include "ostrel/frontend/incoming_cloud.h"

namespace ostrel
{
namespace
{
UserLines DescribeSearchOutcome(const SearchResult& search)
{
  if (search.credible)
    return {{UserLine::Level::kInfo, DescribeSearch(search)}};
  return {{UserLine::Level::kWarn, DescribeSearch(search)},
          {UserLine::Level::kWarn,
           "No credible mounting found on the first pair: calibrating from the initial guess (x, y, z, roll, "
           "pitch, yaw). The sensors may see too little of one scene, or a scene without structure."}};
}
}  // namespace

PairStep::PairStep(const Config& config) : calibration_(config)
{
}

PairStepResult PairStep::Add(const sensor_msgs::PointCloud2& parent_msg, const sensor_msgs::PointCloud2& child_msg)
{
  Cloud::Ptr parent(new Cloud);
  Cloud::Ptr child(new Cloud);
  // A pair that cannot be calibrated is dropped whole: no report, no output, not counted.
  const std::string problem = ConvertIncomingPair(parent_msg, child_msg, *parent, *child, calibration_.registering());
  if (!problem.empty())
  {
    PairStepResult skipped;
    skipped.skipped = true;
    skipped.lines.push_back({UserLine::Level::kWarn, "Skipping pair: " + problem});
    return skipped;
  }
  return AddClouds(parent, child);
}

PairStepResult PairStep::AddClouds(const Cloud::ConstPtr& parent, const Cloud::ConstPtr& child)
{
  PairStepResult step;
  step.outcome = calibration_.AddPair(parent, child);
  if (step.outcome.search)
    step.lines = DescribeSearchOutcome(*step.outcome.search);
  step.parent = parent;
  step.child = child;
  return step;
}

void WriteReport(std::ostream& out, const PairStepResult& step)
{
  WritePairReport(out, step.outcome, step.parent->header.frame_id, step.child->header.frame_id);
}

UserLines DescribeFinish(const CalibrationResult& result)
{
  UserLines lines{{UserLine::Level::kInfo, DescribeSpread(result.spread)}};
  if (!IsTrustworthy(result.spread))
    lines.push_back({UserLine::Level::kWarn, SpreadWarning()});
  return lines;
}

ResultLocation SaveResult(const std::string& path, const CalibrationResult& result)
{
  ResultLocation location;
  location.path = path;
  if (!path.empty())
    location.failure = WriteFileAtomically(path, FormatResult(result));
  return location;
}

UserLines CompletionLines(const CalibrationResult& result, const ResultLocation& location)
{
  const UserLine::Level level = result.verdict.pass ? UserLine::Level::kInfo : UserLine::Level::kWarn;
  UserLines lines;
  for (const CompletionLine& line : DescribeCompletion(result.transform, result.verdict, location))
    lines.push_back({level, line.text});
  return lines;
}
}  // namespace ostrel
