// ostrel_calibrate: the calibration from PCD files or a bag, without a ROS master.
#include <iostream>

#include "chain.h"
#include "errors.h"
#include "options.h"
#include "pair_feed.h"
#include "rig_run.h"

namespace
{
int Calibrate(const ostrel_calibrate::Options& options)
{
  using namespace ostrel_calibrate;
  for (const std::string& warning : options.warnings)
    ShowLines({{ostrel::UserLine::Level::kWarn, warning}});
  if (!options.children.empty())
    return CalibrateRig(options);
  const ChainRun run = RunChain(options, std::cout);
  const ostrel::ResultLocation location = ostrel::SaveResult(options.settings.result_file, run.result);
  if (!location.failure.empty())
    throw InputError("could not write the result to " + location.path + ": " + location.failure);
  if (!ShowResult(run, location))
    return kExitInputError;  // the result lines are lost, and there is nowhere left to say so
  return run.result.verdict.pass ? kExitDone : kExitVerdictFailed;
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
      return ostrel_calibrate::kExitDone;
    }
    return Calibrate(options);
  }
  catch (const std::exception& error)  // usage and input errors, and memory for a cloud too large
  {
    std::cout.flush();
    std::cerr << "ostrel_calibrate: " << error.what() << std::endl;
    return ostrel_calibrate::kExitInputError;
  }
}
