#include "rig_file.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "errors.h"

namespace ostrel_calibrate
{
namespace
{
std::string Trim(const std::string& text)
{
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos)
    return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::optional<ostrel::Pose> ParseGuess(const std::string& value)
{
  if (value.size() < 2 || value.front() != '[' || value.back() != ']')
    return std::nullopt;
  std::stringstream items(value.substr(1, value.size() - 2));
  std::vector<double> numbers;
  for (std::string item; std::getline(items, item, ',');)
  {
    item = Trim(item);
    char* end = nullptr;
    const double number = std::strtod(item.c_str(), &end);
    if (item.empty() || *end != '\0' || !std::isfinite(number))
      return std::nullopt;
    numbers.push_back(number);
  }
  if (numbers.size() != 6)
    return std::nullopt;
  return ostrel::Pose{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]};
}
}  // namespace

std::vector<RigFileChild> ReadRigFile(const std::string& path)
{
  RequireReadableFile(path);
  std::ifstream in(path);
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::vector<RigFileChild> children;
  bool in_children = false;
  int number = 0;
  for (std::string line; std::getline(in, line);)
  {
    ++number;
    auto refuse = [&](const std::string& why) -> void {
      throw InputError(path + " line " + std::to_string(number) + ": " + why + " (see docs/rig.md)");
    };
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty())
      continue;
    if (!in_children)
    {
      if (line != "children:")
        refuse("expected 'children:'");
      in_children = true;
      continue;
    }
    if (line.compare(0, 2, "- ") == 0)
    {
      children.emplace_back();
      line = Trim(line.substr(2));
    }
    else if (children.empty())
      refuse("expected a child, '- topic: ...' or '- file: ...'");
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
      refuse("expected 'key: value'");
    const std::string key = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    RigFileChild& child = children.back();
    if (value.empty())
      refuse(key + " has no value");
    if (key == "topic")
      child.topic = value;
    else if (key == "file")
      child.file = std::filesystem::path(value).is_absolute() ? value : (folder / value).string();
    else if (key == "frame")
      child.frame = value;
    else if (key == "guess")
    {
      child.guess = ParseGuess(value);
      if (!child.guess)
        refuse("guess must be [x, y, z, roll, pitch, yaw]: six finite numbers (m, rad)");
    }
    else
      refuse("unknown key '" + key + "' (a child has topic or file, frame and guess)");
  }
  if (children.empty())
    throw InputError(path + ": lists no children (see docs/rig.md)");
  return children;
}
}  // namespace ostrel_calibrate
