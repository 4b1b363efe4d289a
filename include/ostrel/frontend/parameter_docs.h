#ifndef OSTREL_FRONTEND_PARAMETER_DOCS_H
#define OSTREL_FRONTEND_PARAMETER_DOCS_H

#include <string>
#include <vector>

namespace ostrel
{
// The passages of the docs that list the parameters, written from the parameter
// table so that they cannot drift from it. A passage lies between
//   <!-- written from the parameter table: NAME -->
//   <!-- end of NAME -->
// and NAME says which: "parameters" (the README's table of every parameter, its
// default and meaning), "options" (the sentence listing ostrel_calibrate's options),
// "ranges" (the README's list of every range), "range-table" (odd-input.md's table
// of the numbers bounded at both ends), "rig-args" (rig.md's sentence on the args
// rig.launch shares with ostrel.launch) or "rig-launch-args" (those args themselves,
// in rig.launch). The end's line is kept whole, with its indentation.
struct ParameterDocs
{
  std::string text;                   // the text with every passage rewritten
  std::vector<std::string> passages;  // the names of the passages found, in order
  std::string problem;                // a passage without its end, or of an unknown name
};
ParameterDocs WriteParameterDocs(const std::string& text);

// The command that rewrites the passages, for the message of a check that finds them stale.
constexpr char kWriteParameterDocsCommand[] = "bash scripts/write_parameter_docs.sh";
}  // namespace ostrel

#endif  // OSTREL_FRONTEND_PARAMETER_DOCS_H
