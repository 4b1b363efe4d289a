#include "pair_feed.h"

#include <chrono>
#include <cstdio>
#include <iostream>

#include "ostrel/frontend/console.h"

namespace ostrel_calibrate
{
PairFeed::PairFeed(const ostrel::Config& config, std::ostream& report, std::ostream& log, Progress& progress,
                   bool go_on)
  : step_(config), report_(report), log_(log), progress_(progress), go_on_(go_on)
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

void PairFeed::Say(const ostrel::UserLines& lines)
{
  if (!lines.empty())
    progress_.Finish();  // a line of its own, not on the bar's
  ShowLines(lines, "", log_);
}

void PairFeed::Show(const ostrel::PairStepResult& step)
{
  Say(step.lines);
  if (step.skipped || step.held)
    return;
  ostrel::WriteReport(report_, step);
  if (!scene_pairs_.empty())
    scene_pairs_.back() = {step.parent, step.child};
  if (step.outcome.result)
  {
    result_ = step.outcome.result;
    mean_parent_ = step.parent;
    mean_child_ = step.child;
  }
  progress_.set_scenes(step_.calibration().scenes_kept());
  progress_.PairDone(++pairs_);
}

namespace
{
// "[ WARN] [1735689600.123456789]: [ostrel] text", coloured as rosconsole colours it, stamped with the time of day.
void WriteLogLine(std::ostream& out, const char* severity, const char* colour, const std::string& text)
{
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%lld.%09lld", ns / 1000000000, ns % 1000000000);
  out << colour << "[" << severity << "] [" << stamp << "]: [" << ostrel::kAppName << "] " << text
            << "\x1b[0m\n";
}
}  // namespace

void ShowLines(const ostrel::UserLines& lines, const char* indent, std::ostream& out)
{
  for (const ostrel::UserLine& line : lines)
  {
    if (line.level == ostrel::UserLine::Level::kWarn)
      WriteLogLine(out, " WARN", "\x1b[33m", line.text);
    else if (line.level == ostrel::UserLine::Level::kError)
      WriteLogLine(out, "ERROR", "\x1b[31m", line.text);
    else
      out << indent << line.text << "\n";
  }
}
}  // namespace ostrel_calibrate
