#ifndef OSTREL_CORE_SEARCH_DESCRIBE_SEARCH_H
#define OSTREL_CORE_SEARCH_DESCRIBE_SEARCH_H

#include <string>

#include "ostrel/core/search/search.h"

namespace ostrel
{
// The search's figures in the words users read.

// One line for the log: the pose (m, deg), the evidence and the time.
std::string DescribeSearch(const SearchResult& result);
}  // namespace ostrel

#endif  // OSTREL_CORE_SEARCH_DESCRIBE_SEARCH_H
