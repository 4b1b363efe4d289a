#include <ros/ros.h>

#include "ostrel/console.h"
#include "ostrel/parameters.h"
#include "ostrel/ostrel.h"

int main(int argc, char** argv)
{
  try
  {
    ros::init(argc, argv, ostrel::kAppName);
    ROSOstrelApp app;
    app.Run();
  }
  catch (const ostrel::ParameterError&)
  {
    return 1;  // already logged while the node was still up
  }
  catch (const ros::Exception& error)
  {
    ostrel::LogPastShutdown(ros::console::levels::Fatal, std::string("[") + ostrel::kAppName + "] " + error.what());
    return 1;
  }
  return 0;
}
