#ifndef OSTREL_FUZZ_TEMPORARY_INPUT_H
#define OSTREL_FUZZ_TEMPORARY_INPUT_H

// The readers take a path, as users give them one: each input becomes the
// content of one file of this process's own, rewritten for every input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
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
// A FIFO nobody writes: a reader that opened it would wait for ever.
inline std::string TemporaryFifo()
{
  const std::string path = TemporaryPath(".fifo");
  unlink(path.c_str());
  if (mkfifo(path.c_str(), 0600) != 0)
    std::abort();
  return path;
}

// Reading `read` from paths that are no regular file (a FIFO without a writer,
// a device that never ends, a directory) must be refused at once, never waited on.
template <typename Read, typename Refusal>
void RequireRefusedAtOnce(const Read& read)
{
  static const std::string fifo = TemporaryFifo();
  for (const char* path : {fifo.c_str(), "/dev/zero", "/dev/null", "/"})
  {
    try
    {
      read(path);
    }
    catch (const Refusal&)
    {
      continue;
    }
    __builtin_trap();
  }
}
}  // namespace ostrel_fuzz

#endif  // OSTREL_FUZZ_TEMPORARY_INPUT_H
