#include "errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace ostrel_calibrate
{
void RefuseSpecialFile(const std::string& path)
{
  // A FIFO would wait for a writer and could be read only once; a device never ends.
  struct stat status;
  if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
    throw InputError(path + ": not a regular file (a FIFO, device or socket): give the file itself");
}

void RequireReadableFile(const std::string& path)
{
  RefuseSpecialFile(path);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr)
    throw InputError(path + ": " + std::strerror(errno));
  // A directory opens; only reading it says what it is.
  errno = 0;
  std::fgetc(file);
  const int read_error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (read_error != 0)
    throw InputError(path + ": " + std::strerror(read_error));
}
}  // namespace ostrel_calibrate
