/*
 * Turns a rig file's YAML into a list of children, or throws InputError at the first thing it does
 * not expect. The reader checks from the outside in: the document, its 'children' key, the list,
 * then each child's keys and values. Nothing is returned until the whole list has passed, so a
 * caller never sees half a rig.
 */
#include "rig_file.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "errors.h"
#include "ostrel/frontend/yaml_file.h"

namespace ostrel_calibrate
{
namespace
{
std::optional<ostrel::Pose> ParseGuess(const YAML::Node& value)
{
  if (!value.IsSequence() || value.size() != 6)
    return std::nullopt;
  std::vector<double> numbers;
  for (const YAML::Node& item : value)
  {
    const std::optional<std::string> text = ostrel::YamlText(item);
    if (!text || text->empty())
      return std::nullopt;
    char* end = nullptr;
    const double number = std::strtod(text->c_str(), &end);
    // strtod must use up the whole text: "1.5m" stops at 'm' and is refused. It also accepts "nan"
    // and "inf", which the finite test turns away, as it does an overflow such as "1e999".
    if (*end != '\0' || !std::isfinite(number))
      return std::nullopt;
    numbers.push_back(number);
  }
  return ostrel::Pose{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]};
}

class RigFileReader
{
public:
  // A bare name such as rig.yaml has an empty parent path, so its children's relative files stay
  // relative to the working directory.
  explicit RigFileReader(const std::string& path) : path_(path), folder_(std::filesystem::path(path).parent_path()) {}

  std::vector<RigFileChild> Read() const
  {
    YAML::Node document;
    try
    {
      document = ostrel::ReadYamlFile(path_);
    }
    catch (const ostrel::YamlFileError& error)
    {
      throw InputError(std::string(error.what()) + " (see docs/rig.md)");
    }
    if (document.IsNull())
      throw InputError(path_ + ": lists no children (see docs/rig.md)");
    if (!document.IsMap())
      Refuse(document, "expected 'children:'");
    for (const auto& entry : document)
      if (ostrel::YamlText(entry.first) != std::string("children"))
        Refuse(entry.first, "expected 'children:'");
    const YAML::Node listed = document["children"];
    std::vector<RigFileChild> children;
    if (listed.IsNull())
      throw InputError(path_ + ": lists no children (see docs/rig.md)");
    if (!listed.IsSequence())
      Refuse(listed, "expected a child, '- topic: ...' or '- file: ...'");
    for (const YAML::Node& child : listed)
      children.push_back(ReadChild(child));
    // Reached by an empty list, 'children: []', which is a sequence and not null.
    if (children.empty())
      throw InputError(path_ + ": lists no children (see docs/rig.md)");
    return children;
  }

private:
  [[noreturn]] void Refuse(const YAML::Node& node, const std::string& why) const
  {
    throw InputError(ostrel::YamlPlace(path_, node) + ": " + why + " (see docs/rig.md)");
  }

  RigFileChild ReadChild(const YAML::Node& node) const
  {
    if (!node.IsMap())
      Refuse(node, "expected a child, '- topic: ...' or '- file: ...'");
    RigFileChild child;
    for (const auto& entry : node)
    {
      // A key without text becomes "", which matches no known key, so it is refused below as
      // unknown.
      const std::string key = ostrel::YamlText(entry.first).value_or("");
      const YAML::Node& value = entry.second;
      // The guess is a list, so it is dealt with before the step that wants a single text as
      // value.
      if (key == "guess")
      {
        child.guess = ParseGuess(value);
        if (!child.guess)
          Refuse(value, "guess must be [x, y, z, roll, pitch, yaw]: six finite numbers (m, rad)");
        continue;
      }
      if (key != "topic" && key != "file" && key != "frame")
        Refuse(entry.first, "unknown key '" + key + "' (a child has topic or file, frame and guess)");
      const std::optional<std::string> text = ostrel::YamlText(value);
      // A missing value is reported at its key, an empty text at the value itself.
      if (!text || text->empty())
        Refuse(value.IsDefined() && !value.IsNull() ? value : entry.first, key + " has no value");
      if (key == "topic")
        child.topic = *text;
      else if (key == "file")
        child.file = std::filesystem::path(*text).is_absolute() ? *text : (folder_ / *text).string();
      else
        child.frame = *text;
    }
    return child;
  }

  std::string path_;
  std::filesystem::path folder_;
};
}  // namespace

std::vector<RigFileChild> ReadRigFile(const std::string& path)
{
  RequireReadableFile(path);
  return RigFileReader(path).Read();
}
}  // namespace ostrel_calibrate
