/*
 * Tells MCAP from sqlite3 by a file's leading bytes and opens the matching reader. Callers get the
 * kind first and must rule out kNone, since neither open function checks for it: each tests for
 * one format and falls through to the other.
 */
#include "ros2_file.h"

#include <cstring>
#include <fstream>

#include "db3_reader.h"
#include "mcap_reader.h"

namespace ostrel_calibrate
{
Ros2FileKind Ros2FileKindOf(const std::string& path)
{
  static const char kMcap[] = "\x89MCAP0\r\n";
  static const char kSqlite[] = "SQLite format 3";  // with its NUL
  std::ifstream file(path, std::ios::binary);
  char start[16] = {};
  // A file under 16 bytes fails this read but leaves its bytes in the buffer, so one of 8 to 15
  // bytes can still match the MCAP magic.
  if (!file.read(start, sizeof start) && file.gcount() < 8)
    return Ros2FileKind::kNone;
  if (std::memcmp(start, kMcap, 8) == 0)
    return Ros2FileKind::kMcap;
  if (file.gcount() == sizeof start && std::memcmp(start, kSqlite, sizeof kSqlite) == 0)
    return Ros2FileKind::kDb3;
  return Ros2FileKind::kNone;
}

std::unique_ptr<Ros2File> OpenRos2File(const std::string& path, Ros2FileKind kind, const std::set<std::string>& topics)
{
  if (kind == Ros2FileKind::kDb3)
    return std::unique_ptr<Ros2File>(new Db3Reader(path, topics));
  return std::unique_ptr<Ros2File>(new McapReader(path, topics));
}

std::vector<std::unique_ptr<Ros2File>> OpenRos2Cursors(const std::string& path, Ros2FileKind kind,
                                                       const std::set<std::string>& topics)
{
  if (kind == Ros2FileKind::kMcap)
    return OpenMcapCursors(path, topics);
  std::vector<std::unique_ptr<Ros2File>> cursors;
  for (const std::string& topic : topics)
    cursors.emplace_back(new Db3Reader(path, {topic}));
  return cursors;
}
}  // namespace ostrel_calibrate
