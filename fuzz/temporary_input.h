#ifndef OSTREL_FUZZ_TEMPORARY_INPUT_H
#define OSTREL_FUZZ_TEMPORARY_INPUT_H

// The readers take a path, as users give them one: each input becomes the
// content of one file of this process's own, rewritten for every input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace ostrel_fuzz
{
inline std::string TemporaryPath(const char* suffix)
{
  const char* folder = std::getenv("TMPDIR");
  std::string path = std::string(folder ? folder : "/tmp") + "/ostrel-fuzz-XXXXXX" + suffix;
  const int fd = mkstemps(&path[0], static_cast<int>(std::string(suffix).size()));
  if (fd < 0)
    std::abort();
  close(fd);
  return path;
}

inline void WriteInput(const std::string& path, const std::uint8_t* data, std::size_t size)
{
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size))
    std::abort();
  std::fclose(file);
}
}  // namespace ostrel_fuzz

#endif  // OSTREL_FUZZ_TEMPORARY_INPUT_H
