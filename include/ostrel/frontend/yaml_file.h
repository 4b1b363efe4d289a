#ifndef OSTREL_FRONTEND_YAML_FILE_H
#define OSTREL_FRONTEND_YAML_FILE_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <yaml-cpp/yaml.h>

namespace ostrel
{
// A YAML file that cannot be taken: what() is the one line for the user,
// "PATH line N: why" or "PATH: why".
class YamlFileError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

// The files a user hands over are a few KB; this much is already not one of them.
constexpr std::uint64_t kMaxYamlFileBytes = 16 * 1024 * 1024;

// The one document of a YAML file as yaml-cpp reads it: CRLF line ends, a
// leading ---, comments, flow lists, anchors and aliases, quoted scalars (their
// quotes gone) are all YAML. Throws YamlFileError for a path that is not a
// readable regular file, a file larger than kMaxYamlFileBytes, text that is
// not YAML (with yaml-cpp's line and reason), several documents, and a key
// given twice in one mapping, which YAML forbids and yaml-cpp would resolve
// silently to the first.
YAML::Node ReadYamlFile(const std::string& path);

// "PATH line N", N counted from 1, where `node` starts; "PATH" for a node with no place.
std::string YamlPlace(const std::string& path, const YAML::Node& node);

// A scalar's text; nullopt for a map, a list, null or a missing node.
std::optional<std::string> YamlText(const YAML::Node& node);
}  // namespace ostrel

#endif  // OSTREL_FRONTEND_YAML_FILE_H
