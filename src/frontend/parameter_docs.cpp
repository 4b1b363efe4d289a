#include "ostrel/frontend/parameter_docs.h"

#include <limits>
#include <map>
#include <sstream>
#include <utility>

#include "ostrel/core/result/publishing.h"
#include "ostrel/frontend/parameters.h"

namespace ostrel
{
namespace
{
constexpr char kStart[] = "<!-- written from the parameter table: ";
constexpr char kEndOf[] = "<!-- end of ";
constexpr char kClose[] = " -->";

// A default as the README writes it: numbers with a decimal point (1.0, as the launch
// file has them), topics and paths in backquotes.
std::string ReadmeDefault(const Parameter& parameter)
{
  std::string shown = parameter.Shown();
  if (parameter.number && shown.find_first_of(".en") == std::string::npos)
    shown += ".0";
  if (parameter.text)
    shown = shown.empty() ? "empty" : "`" + shown + "`";
  return shown;
}

std::string Meaning(const Parameter& parameter)
{
  return std::string(parameter.meaning) + (parameter.more ? parameter.more : "");
}

// One row per parameter; neighbours alike in meaning and default share one (`x`, `y`, `z`).
// `sentence` broken into lines of at most 80 characters between its words, as the README's prose is.
std::string Wrapped(const std::string& sentence)
{
  std::string lines;
  std::size_t line_start = 0;
  std::size_t from = 0;
  while (from < sentence.size())
  {
    std::size_t word_end = sentence.find(' ', from);
    if (word_end == std::string::npos)
      word_end = sentence.size();
    const std::string word = sentence.substr(from, word_end - from);
    if (lines.size() > line_start && lines.size() - line_start + 1 + word.size() > 80)
    {
      lines += '\n';
      line_start = lines.size();
    }
    else if (lines.size() > line_start)
      lines += ' ';
    lines += word;
    from = word_end + 1;
  }
  return lines + '\n';
}

// A number as the refusals write it: 0.01, 1e-06, 1000.
std::string Figure(double value)
{
  std::ostringstream figure;
  figure << value;
  return figure.str();
}

// A unit as the docs write it: " m^2" is " m²".
std::string Unit(const ParameterRange& range)
{
  const std::string unit = range.unit;
  return unit == " m^2" ? " m²" : unit;
}

// Where the value must lie, in the README's words ("within ±1000 m", "0.01-100 m",
// "`auto` or 1-50"); empty for a parameter without a range.
std::string RangeWords(const Parameter& parameter)
{
  if (parameter.topic)
    return "not empty";
  if (parameter.config && parameter.number)
  {
    const ParameterRange& range = parameter.config->range;
    if (range.low == -range.high)
      return "within ±" + Figure(range.high) + Unit(range);
    if (range.must_be_positive && range.low == 0.0)
      return "above 0 and up to " + Figure(range.high) + Unit(range);
    return Figure(range.low) + "-" + Figure(range.high) + Unit(range);
  }
  const WholeRange* whole = parameter.config ? &parameter.config->whole_range : nullptr;
  if (!parameter.config && parameter.whole && parameter.whole_range.low > std::numeric_limits<int>::min())
    whole = &parameter.whole_range;
  if (!whole)
    return "";
  if (whole->or_auto)
    return "`auto` or " + std::to_string(whole->low) + "-" + std::to_string(whole->high);
  if (whole->zero_means)
    return "0 or more";
  return "at least " + std::to_string(whole->low);
}

// The range of a number bounded at both ends, as odd-input.md's table writes it
// ("-1000 to 1000 m", "above 0, at most 1000 m"); empty for any other parameter.
std::string RangeCell(const Parameter& parameter)
{
  if (!parameter.config || !parameter.number)
    return "";
  const ParameterRange& range = parameter.config->range;
  if (range.must_be_positive && range.low == 0.0)
    return "above 0, at most " + Figure(range.high) + Unit(range);
  return Figure(range.low) + " to " + Figure(range.high) + Unit(range);
}

// The names of the neighbours of `table` from `first` on that `key` says alike, as "`x`, `y`, `z`",
// and where the next group starts.
template <typename Key>
std::pair<std::string, std::size_t> Group(const std::vector<Parameter>& table, std::size_t first, Key key)
{
  std::size_t last = first + 1;
  while (last < table.size() && key(table[last]) == key(table[first]))
    ++last;
  std::string names;
  for (std::size_t k = first; k < last; ++k)
    names += (k > first ? ", `" : "`") + std::string(table[k].name) + "`";
  return {names, last};
}

std::string Ranges(const std::vector<Parameter>& table)
{
  std::string ranges;
  for (std::size_t first = 0; first < table.size();)
  {
    const auto [names, next] = Group(table, first, RangeWords);
    if (!RangeWords(table[first]).empty())
      ranges += (ranges.empty() ? "" : ", ") + names + " " + RangeWords(table[first]);
    first = next;
  }
  return Wrapped(ranges + ";");
}

std::string RangeTable(const std::vector<Parameter>& table)
{
  std::string rows = "| option | range |\n|---|---|\n";
  for (std::size_t first = 0; first < table.size();)
  {
    const auto [names, next] = Group(table, first, RangeCell);
    if (!RangeCell(table[first]).empty())
      rows += "| " + names + " | " + RangeCell(table[first]) + " |\n";
    first = next;
  }
  return rows;
}

std::string ParameterRows(const std::vector<Parameter>& table)
{
  std::string rows = "| parameter | default | meaning |\n|---|---|---|\n";
  auto meaning_and_default = [](const Parameter& parameter) {
    return Meaning(parameter) + "|" + ReadmeDefault(parameter);
  };
  for (std::size_t first = 0; first < table.size();)
  {
    const auto [names, next] = Group(table, first, meaning_and_default);
    rows += "| " + names + " | " + ReadmeDefault(table[first]) + " | " + Meaning(table[first]) + " |\n";
    first = next;
  }
  return rows;
}

std::string CommandOptions(const std::vector<Parameter>& table)
{
  std::string options;
  for (const Parameter& parameter : table)
    if (parameter.in_command)
      options += (options.empty() ? "`" : ", `") + parameter.option() + "`";
  return Wrapped("The options are the node's parameters with dashes (" + options + "); `--help` lists them.");
}
// The parameters rig.launch takes as args of its own and hands to every child's node.
std::string RigArgs(const std::vector<Parameter>& table)
{
  std::string args;
  for (const Parameter& parameter : table)
    if (!parameter.per_child)
      args += (args.empty() ? "`" : ", `") + std::string(parameter.name) + "`";
  return Wrapped("Every other arg of `ostrel.launch` (" + args +
                 ") is an arg of `rig.launch` with the same default "
                 "and reaches every child's node.");
}

// rig.launch's args for what every child's node shares, each with the node's default; one
// whose being set matters is left empty, so that the node sees it unset.
std::string RigLaunchArgs(const std::vector<Parameter>& table)
{
  std::string args;
  for (const Parameter& parameter : table)
  {
    if (parameter.per_child)
      continue;
    std::string shown = parameter.given ? "" : ReadmeDefault(parameter);
    if (parameter.text)
      shown = parameter.Shown();
    args += "  <arg name=\"" + std::string(parameter.name) + "\" default=\"" + XmlAttribute(shown) + "\" doc=\"" +
            XmlAttribute(parameter.meaning) + "\"/>\n";
  }
  return args;
}
}  // namespace

ParameterDocs WriteParameterDocs(const std::string& text)
{
  FrontendSettings defaults;
  const std::vector<Parameter> table = ParameterTable(defaults);
  const std::map<std::string, std::string> written = {{"parameters", ParameterRows(table)},
                                                      {"options", CommandOptions(table)},
                                                      {"ranges", Ranges(table)},
                                                      {"range-table", RangeTable(table)},
                                                      {"rig-args", RigArgs(table)},
                                                      {"rig-launch-args", RigLaunchArgs(table)}};
  ParameterDocs docs;
  std::size_t from = 0;
  for (std::size_t start = text.find(kStart); start != std::string::npos; start = text.find(kStart, from))
  {
    const std::size_t name_at = start + sizeof kStart - 1;
    const std::size_t name_end = text.find(kClose, name_at);
    const std::string name = text.substr(name_at, name_end - name_at);
    const std::size_t body = text.find('\n', name_end) + 1;
    const std::size_t end = text.find(kEndOf + name + kClose, body);
    const auto passage = written.find(name);
    if (name_end == std::string::npos || body == 0 || end == std::string::npos || passage == written.end())
    {
      docs.problem = "the passage \"" + name + "\" has no \"" + kEndOf + name + kClose + "\" or is of no known name";
      docs.text += text.substr(from);
      return docs;
    }
    docs.text += text.substr(from, body - from) + passage->second;
    docs.passages.push_back(name);
    from = text.rfind('\n', end) + 1;  // the end's line, with its indentation
  }
  docs.text += text.substr(from);
  return docs;
}
}  // namespace ostrel
