// Rewrites the passages of the docs that list the parameters from the parameter table:
//   ostrel_parameter_docs [--check] FILE...
// With --check nothing is written: the status is 1 when a file's passages are not what the
// table says. scripts/write_parameter_docs.sh runs it on the README.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "ostrel/frontend/parameter_docs.h"

int main(int argc, char** argv)
{
  const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
  if (argc < 2 + int(check))
  {
    std::fprintf(stderr, "usage: ostrel_parameter_docs [--check] FILE...\n");
    return 1;
  }
  int status = 0;
  for (int k = 1 + int(check); k < argc; ++k)
  {
    std::ifstream in(argv[k]);
    if (!in)
    {
      std::fprintf(stderr, "ostrel_parameter_docs: cannot read %s\n", argv[k]);
      return 1;
    }
    const std::string text(std::istreambuf_iterator<char>(in), {});
    const ostrel::ParameterDocs docs = ostrel::WriteParameterDocs(text);
    if (!docs.problem.empty() || docs.passages.empty())
    {
      std::fprintf(stderr, "ostrel_parameter_docs: %s: %s\n", argv[k],
                   docs.problem.empty() ? "no passage written from the parameter table" : docs.problem.c_str());
      return 1;
    }
    if (docs.text == text)
      continue;
    if (check)
    {
      std::fprintf(stderr, "%s is not what the parameter table says: run %s\n", argv[k],
                   ostrel::kWriteParameterDocsCommand);
      status = 1;
      continue;
    }
    std::ofstream(argv[k], std::ios::trunc) << docs.text;
    std::printf("%s: rewrote its passages from the parameter table\n", argv[k]);
  }
  return status;
}
