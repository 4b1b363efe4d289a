// ostrel_calibrate: the calibration from PCD files or a bag, without a ROS master.
#include <unistd.h>

#include <iostream>

#include <ros/time.h>

#include "errors.h"
#include "ostrel/core/completion.h"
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
  // message_filters stamps every event it is handed with the time of day.
  ros::Time::init();
  ostrel::Calibration calibration(options.config);
  Progress progress(std::cerr, isatty(STDERR_FILENO) == 1, kPairsForMean);
  PairFeed feed(calibration, std::cout, progress, options.all);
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
    throw ostrel_calibrate::InputError("could not write the report to standard output");
  if (!feed.mean_formed())
    throw ostrel_calibrate::InputError("the input ended before the mean was formed");

  const ostrel::Verdict& verdict = *feed.mean_outcome().verdict;
  const ostrel::CalibrationResult result{feed.parent_frame(), feed.child_frame(), calibration.current_guess(),
                                         ostrel::MeasureSpread(calibration.window()), verdict};
  if (!options.result_file.empty())
    SaveResult(result, options.result_file);
  WriteResultSummary(std::cerr, result, feed.pairs(), progress.elapsed_seconds());
  for (const ostrel::CompletionLine& line : ostrel::DescribeCompletion(result.transform, verdict,
                                                                       {options.result_file, ""}))
    std::cerr << line.text << "\n";
  if (!std::cerr.flush())
    return kExitInputError;  // the result lines are lost, and there is nowhere left to say so
  return verdict.pass ? kExitDone : kExitVerdictFailed;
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
