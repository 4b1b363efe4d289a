#include "pair_feed.h"

#include <iostream>

#include <ros/console.h>

#include "ostrel/frontend/console.h"

namespace ostrel_calibrate
{
PairFeed::PairFeed(const ostrel::Config& config, std::ostream& report, Progress& progress, bool go_on)
  : step_(config), report_(report), progress_(progress), go_on_(go_on)
{
}

void PairFeed::Add(const ostrel::CloudPairing::CloudMsg& parent, const ostrel::CloudPairing::CloudMsg& child)
{
  Show(step_.Add(*parent, *child));
}

void PairFeed::AddClouds(const ostrel::Cloud::ConstPtr& parent, const ostrel::Cloud::ConstPtr& child)
{
  Show(step_.AddClouds(parent, child));
}

void PairFeed::Show(const ostrel::PairStepResult& step)
{
  if (!step.lines.empty())
    progress_.Finish();  // a line of its own, not on the bar's
  ShowLines(step.lines);
  if (step.skipped)
    return;
  ostrel::WriteReport(report_, step);
  if (step.outcome.result)
  {
    result_ = step.outcome.result;
    mean_parent_ = step.parent;
    mean_child_ = step.child;
  }
  progress_.PairDone(++pairs_);
}

void ShowLines(const ostrel::UserLines& lines, const char* indent)
{
  for (const ostrel::UserLine& line : lines)
  {
    if (line.level == ostrel::UserLine::Level::kWarn)
      ROS_WARN("[%s] %s", ostrel::kAppName, line.text.c_str());
    else if (line.level == ostrel::UserLine::Level::kError)
      ROS_ERROR("[%s] %s", ostrel::kAppName, line.text.c_str());
    else
      std::cerr << indent << line.text << "\n";
  }
}
}  // namespace ostrel_calibrate
