#include <malloc.h>

#include <ros/ros.h>

#include "ostrel/core/config.h"
#include "ostrel/frontend/console.h"
#include "ostrel/ostrel.h"
#include "ostrel/ros1_console.h"

int main(int argc, char** argv)
{
  // Every pair allocates and frees clouds of the same large size. By default glibc
  // hands such blocks back to the kernel on free, so every pair would pay a page
  // fault for each 4 KiB it touches again; keeping them leaves the peak as it is.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  try
  {
    ros::init(argc, argv, ostrel::kAppName);
    ROSOstrelApp app;
    app.Run();
    return app.exit_status();
  }
  catch (const ostrel::ParameterError&)
  {
    return 1;  // already logged while the node was still up
  }
  catch (const ros::Exception& error)
  {
    ostrel::LogPastShutdown(ros::console::levels::Fatal, std::string("[") + ostrel::LogName() + "] " + error.what());
    return 1;
  }
  return 0;
}
