#include "ostrel/frontend/parameter_docs.h"

#include <map>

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
std::string ParameterRows(const std::vector<Parameter>& table)
{
  std::string rows = "| parameter | default | meaning |\n|---|---|---|\n";
  for (std::size_t first = 0; first < table.size();)
  {
    std::size_t last = first + 1;
    while (last < table.size() && Meaning(table[last]) == Meaning(table[first]) &&
           ReadmeDefault(table[last]) == ReadmeDefault(table[first]))
      ++last;
    std::string names;
    for (std::size_t k = first; k < last; ++k)
      names += (k > first ? ", `" : "`") + std::string(table[k].name) + "`";
    rows += "| " + names + " | " + ReadmeDefault(table[first]) + " | " + Meaning(table[first]) + " |\n";
    first = last;
  }
  return rows;
}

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

std::string CommandOptions(const std::vector<Parameter>& table)
{
  std::string options;
  for (const Parameter& parameter : table)
    if (parameter.in_command)
      options += (options.empty() ? "`" : ", `") + parameter.option() + "`";
  return Wrapped("The options are the node's parameters with dashes (" + options + "); `--help` lists them.");
}
}  // namespace

ParameterDocs WriteParameterDocs(const std::string& text)
{
  FrontendSettings defaults;
  const std::vector<Parameter> table = ParameterTable(defaults);
  const std::map<std::string, std::string> written = {{"parameters", ParameterRows(table)},
                                                      {"options", CommandOptions(table)}};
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
    from = end;
  }
  docs.text += text.substr(from);
  return docs;
}
}  // namespace ostrel
