// ostrel_calibrate: the calibration from PCD files or a bag, without a ROS master.
#include <unistd.h>

#include <iostream>

#include <ros/time.h>

#include "errors.h"
#include "feeds.h"
#include "options.h"
#include "result_summary.h"

namespace
{
constexpr int kExitDone = 0;
constexpr int kExitInputError = 1;  // usage errors too: either way the command could not run
constexpr int kExitVerdictFailed = 2;

int Calibrate(const ostrel_calibrate::Options& options)
{
  using namespace ostrel_calibrate;
  for (const std::string& warning : options.warnings)
    ShowLines({{ostrel::UserLine::Level::kWarn, warning}});
  // message_filters stamps every event it is handed with the time of day.
  ros::Time::init();
  Progress progress(std::cerr, isatty(STDERR_FILENO) == 1, kPairsForMean);
  PairFeed feed(options.config(), std::cout, progress, options.all);
  try
  {
    if (options.from_bag())
      FeedBag(options, feed, progress);
    else
      FeedPcdPair(options, feed, progress);
  }
  catch (...)
  {
    progress.Finish();  // the error line must not land on the bar's
    throw;
  }
  progress.Finish();
  // A report that did not arrive must not end as a calibration done.
  if (!std::cout.flush())
    throw InputError("could not write the report to standard output");
  if (!feed.result())
    throw InputError("the input ended before the mean was formed");

  const ostrel::CalibrationResult& result = *feed.result();
  const ostrel::ResultLocation location = ostrel::SaveResult(options.settings.result_file, result);
  if (!location.failure.empty())
    throw InputError("could not write the result to " + location.path + ": " + location.failure);
  WriteResultSummary(std::cerr, result, feed.pairs(), progress.elapsed_seconds());
  ShowLines(ostrel::DescribeFinish(result), "  ");
  // A block for a person to read, plain whatever its verdict: the exit status carries the FAIL.
  for (const ostrel::UserLine& line : ostrel::CompletionLines(result, location))
    std::cerr << line.text << "\n";
  if (!std::cerr.flush())
    return kExitInputError;  // the result lines are lost, and there is nowhere left to say so
  return result.verdict.pass ? kExitDone : kExitVerdictFailed;
}
}  // namespace

int main(int argc, char** argv)
{
  try
  {
    const ostrel_calibrate::Options options = ostrel_calibrate::ParseOptions(argc, argv);
    if (options.help)
    {
      std::cout << ostrel_calibrate::UsageText();
      return kExitDone;
    }
    return Calibrate(options);
  }
  catch (const std::exception& error)  // usage and input errors, and memory for a cloud too large
  {
    std::cout.flush();
    std::cerr << "ostrel_calibrate: " << error.what() << std::endl;
    return kExitInputError;
  }
}
