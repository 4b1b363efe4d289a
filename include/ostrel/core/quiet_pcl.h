#ifndef OSTREL_CORE_QUIET_PCL_H
#define OSTREL_CORE_QUIET_PCL_H

#include <mutex>

#include <pcl/console/print.h>

namespace ostrel
{
// Holds PCL's console messages back while it lives: for calls whose failures
// the user gets as one line of ours, and for passes that only count what the
// real one will show. PCL's level is one for the process: calibrations side by
// side (the children of a rig) hold it back together, and the first one's
// level comes back when the last of them ends.
class QuietPcl
{
public:
  QuietPcl()
  {
    const std::lock_guard<std::mutex> lock(Mutex());
    if (Holders()++ == 0)
    {
      SavedLevel() = pcl::console::getVerbosityLevel();
      pcl::console::setVerbosityLevel(pcl::console::L_ALWAYS);
    }
  }
  ~QuietPcl()
  {
    const std::lock_guard<std::mutex> lock(Mutex());
    if (--Holders() == 0)
      pcl::console::setVerbosityLevel(SavedLevel());
  }
  QuietPcl(const QuietPcl&) = delete;
  QuietPcl& operator=(const QuietPcl&) = delete;

private:
  static std::mutex& Mutex()
  {
    static std::mutex mutex;
    return mutex;
  }
  static int& Holders()
  {
    static int holders = 0;
    return holders;
  }
  static pcl::console::VERBOSITY_LEVEL& SavedLevel()
  {
    static pcl::console::VERBOSITY_LEVEL level = pcl::console::L_INFO;
    return level;
  }
};
}  // namespace ostrel

#endif  // OSTREL_CORE_QUIET_PCL_H
