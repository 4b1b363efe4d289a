#ifndef OSTREL_CALIBRATE_ERRORS_H
#define OSTREL_CALIBRATE_ERRORS_H

#include <stdexcept>
#include <string>

namespace ostrel_calibrate
{
// The command line cannot be run: what() is the one line the user gets.
class UsageError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

// An input file cannot be calibrated with: what() names the file and says why.
class InputError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

// Throws InputError when `path` is a FIFO, a device or a socket: reading one could wait for ever.
void RefuseSpecialFile(const std::string& path);

// Throws InputError unless `path` can be opened and read, e.g. "a.bag: No such file or directory";
// a path that is not a regular file or a directory (a FIFO, a device) is refused before it is opened.
void RequireReadableFile(const std::string& path);
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_ERRORS_H
