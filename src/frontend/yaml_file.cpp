/*
 * Loads a YAML file as one node tree and throws YamlFileError, naming the file and the line where
 * one is known, for input that could be misread. The checks go from cheap to costly: file kind and
 * size first, then parsing, then a walk over the whole tree for repeated keys. A file without any
 * document is no error and yields a null node.
 */
#include "ostrel/frontend/yaml_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include <sys/stat.h>

namespace ostrel
{
namespace
{
// Aliases let a few lines stand for a tree of any size: the walk for repeated keys stops here.
constexpr std::size_t kMaxNodesWalked = 1000000;

std::string ReadWhole(const std::string& path)
{
  // Kind and size are settled before opening, since opening a named pipe could block and a huge
  // file would be read into memory in full.
  struct stat status;
  if (stat(path.c_str(), &status) != 0)
    throw YamlFileError(path + ": " + std::strerror(errno));
  if (!S_ISREG(status.st_mode))
    throw YamlFileError(path + ": not a regular file");
  if (static_cast<std::uint64_t>(status.st_size) > kMaxYamlFileBytes)
    throw YamlFileError(path + ": " + std::to_string(status.st_size) + " bytes, more than the " +
                        std::to_string(kMaxYamlFileBytes >> 20) + " MiB a YAML file of ours can be");
  std::ifstream file(path, std::ios::binary);
  if (!file)
    throw YamlFileError(path + ": " + std::strerror(errno));
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Refuses a key given twice in any mapping of `node`.
void RequireUniqueKeys(const std::string& path, const YAML::Node& node, std::size_t& walked)
{
  // The counter is shared by the whole recursion, so a node reached through several aliases counts
  // each time.
  if (++walked > kMaxNodesWalked)
    throw YamlFileError(path + ": its aliases expand to more than " + std::to_string(kMaxNodesWalked) + " nodes");
  if (node.IsSequence())
    for (const YAML::Node& item : node)
      RequireUniqueKeys(path, item, walked);
  if (!node.IsMap())
    return;
  std::set<std::string> keys;
  for (const auto& entry : node)
  {
    // Keys are compared as text, so 1 and "1" in one mapping clash. Keys that are not scalars are
    // not compared.
    const std::optional<std::string> key = YamlText(entry.first);
    if (key && !keys.insert(*key).second)
      throw YamlFileError(YamlPlace(path, entry.first) + ": key '" + *key + "' is given twice in one mapping");
    RequireUniqueKeys(path, entry.second, walked);
  }
}
}  // namespace

YAML::Node ReadYamlFile(const std::string& path)
{
  const std::string text = ReadWhole(path);
  std::vector<YAML::Node> documents;
  try
  {
    // LoadAll rather than Load, which would return the first document and silently drop the rest.
    documents = YAML::LoadAll(text);
  }
  catch (const YAML::Exception& error)
  {
    throw YamlFileError(path + " line " + std::to_string(error.mark.line + 1) + ": not YAML: " + error.msg);
  }
  if (documents.size() > 1)
    throw YamlFileError(path + ": " + std::to_string(documents.size()) + " YAML documents, where one is expected");
  const YAML::Node document = documents.empty() ? YAML::Node() : documents.front();
  std::size_t walked = 0;
  RequireUniqueKeys(path, document, walked);
  return document;
}

// yaml-cpp counts lines from zero, hence the +1. The test for an undefined node comes first
// because asking such a node for its mark can throw.
std::string YamlPlace(const std::string& path, const YAML::Node& node)
{
  if (!node.IsDefined())
    return path;
  const YAML::Mark mark = node.Mark();
  return mark.is_null() ? path : path + " line " + std::to_string(mark.line + 1);
}

// A quoted empty scalar gives an empty string; null, a sequence, a mapping or an undefined node
// gives nullopt.
std::optional<std::string> YamlText(const YAML::Node& node)
{
  if (!node.IsDefined() || !node.IsScalar())
    return std::nullopt;
  return node.Scalar();
}
}  // namespace ostrel
