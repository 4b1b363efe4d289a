#include "errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ostrel_calibrate
{
void RequireReadableFile(const std::string& path)
{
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
