#ifndef OSTREL_CORE_QUIET_PCL_H
#define OSTREL_CORE_QUIET_PCL_H

#include <pcl/console/print.h>

namespace ostrel
{
// Holds PCL's console messages back while it lives: for calls whose failures
// the user gets as one line of ours, and for passes that only count what the
// real one will show.
class QuietPcl
{
public:
  QuietPcl() : level_(pcl::console::getVerbosityLevel()) { pcl::console::setVerbosityLevel(pcl::console::L_ALWAYS); }
  ~QuietPcl() { pcl::console::setVerbosityLevel(level_); }
  QuietPcl(const QuietPcl&) = delete;
  QuietPcl& operator=(const QuietPcl&) = delete;

private:
  pcl::console::VERBOSITY_LEVEL level_;
};
}  // namespace ostrel

#endif  // OSTREL_CORE_QUIET_PCL_H
