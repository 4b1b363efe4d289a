#ifndef OSTREL_FRONTEND_STARTUP_LOG_H
#define OSTREL_FRONTEND_STARTUP_LOG_H

#include <cstddef>
#include <string>
#include <vector>

#include "ostrel/frontend/console.h"
#include "ostrel/frontend/parameters.h"

namespace ostrel
{
// What a node's start-up log says once parameter `index` of `parameters` is
// read ("voxel_size: 0.10", the guess's line after its last value, angles that
// look like degrees), the same in every node. `defaults` is the table of the
// default settings, for the parameters shown only when they differ.
UserLines StartupLines(const std::vector<Parameter>& parameters, const std::vector<Parameter>& defaults,
                       std::size_t index);

// The warning for a parameter set to a value of the wrong kind; `given` says
// how it was given ("'abc' (text)"), `fallback` the default used instead.
std::string WrongKindWarning(const Parameter& parameter, const std::string& given, const std::string& fallback);

// The refusal of a whole-number parameter given `given` (as written), beyond what 32 bits hold.
std::string BeyondWholeProblem(const Parameter& parameter, const std::string& given);
}  // namespace ostrel

#endif  // OSTREL_FRONTEND_STARTUP_LOG_H
