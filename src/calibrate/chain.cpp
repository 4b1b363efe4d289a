#include "chain.h"

#include <unistd.h>

#include <iostream>

#include "errors.h"
#include "feeds.h"
#include "result_summary.h"

namespace ostrel_calibrate
{
ChainRun RunChain(const Options& options, std::ostream& report, std::ostream& log, const LaterWork& later,
                  RigProgress* rig, int child)
{
  Progress progress(log, &log == &std::cerr && isatty(STDERR_FILENO) == 1, kPairsForMean);
  progress.set_later_work(later);
  if (rig != nullptr)
    progress.JoinRig(*rig, child);
  PairFeed feed(options.config(), report, log, progress, options.all);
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
  if (!report.flush())
    throw InputError("could not write the report to standard output");
  if (!feed.result())
    throw InputError("the input ended before the mean was formed");
  ChainRun run;
  run.result = *feed.result();
  run.pairs = feed.pairs();
  run.seconds = progress.elapsed_seconds();
  run.parent = feed.mean_parent();
  run.child = feed.mean_child();
  run.scenes = feed.scene_pairs();
  if (run.scenes.empty())
    run.scenes.push_back({run.parent, run.child});
  return run;
}

bool ShowResult(const ChainRun& run, const ostrel::ResultLocation& location)
{
  WriteResultSummary(std::cerr, run.result, run.pairs, run.seconds);
  ShowLines(ostrel::DescribeFinish(run.result), "  ");
  // A block for a person to read, plain whatever its verdict: the exit status carries the FAIL.
  for (const ostrel::UserLine& line : ostrel::CompletionLines(run.result, location))
    std::cerr << line.text << "\n";
  return static_cast<bool>(std::cerr.flush());
}
}  // namespace ostrel_calibrate
