#include "pair_feed.h"

#include <iostream>

#include <ros/console.h>

#include "ostrel/console.h"
#include "ostrel/core/pair_report.h"
#include "ostrel/incoming_cloud.h"

namespace ostrel_calibrate
{
PairFeed::PairFeed(ostrel::Calibration& calibration, std::ostream& report, Progress& progress, bool go_on)
  : calibration_(calibration), report_(report), progress_(progress), go_on_(go_on)
{
}

void PairFeed::Add(const ostrel::CloudPairing::CloudMsg& parent_msg, const ostrel::CloudPairing::CloudMsg& child_msg)
{
  ostrel::Cloud::Ptr parent(new ostrel::Cloud);
  ostrel::Cloud::Ptr child(new ostrel::Cloud);
  ostrel::PairNotes notes;
  const std::string problem =
      ostrel::ConvertIncomingPair(*parent_msg, *child_msg, *parent, *child, calibration_.registering(), &notes);
  if (!problem.empty())
  {
    progress_.Finish();
    ROS_WARN("%s", ostrel::SkippedPairMessage(problem).c_str());
    return;
  }
  if (!notes.warnings.empty())
    progress_.Finish();
  for (const std::string& warning : notes.warnings)
    ROS_WARN("[%s] %s", ostrel::kAppName, warning.c_str());
  parent_frame_ = notes.parent_frame;
  child_frame_ = notes.child_frame;
  const ostrel::PairOutcome outcome = calibration_.AddPair(parent, child);
  if (!outcome.notes.empty())
    progress_.Finish();
  for (const std::string& note : outcome.notes)
    ROS_WARN("[%s] %s", ostrel::kAppName, note.c_str());
  if (outcome.search)
  {
    progress_.Finish();
    std::cerr << ostrel::DescribeSearch(*outcome.search) << "\n";
    if (!outcome.search->credible)
      std::cerr << "No credible mounting found on the first pair: calibrating from the guess given "
                   "(--x ... --yaw). The sensors may see too little of one scene, or a scene without structure.\n";
  }
  ostrel::WritePairReport(report_, outcome, parent_frame_, child_frame_);
  if (outcome.mean_formed)
  {
    mean_formed_ = true;
    mean_outcome_ = outcome;
  }
  progress_.PairDone(++pairs_);
}
}  // namespace ostrel_calibrate
