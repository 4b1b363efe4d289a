/*
 * Puts the worker pool's thread limits into words, with an empty string when there is nothing to
 * report.
 */
#include "ostrel/core/registration/describe_registration.h"

#include <optional>

#include "ostrel/core/registration/worker_pool.h"

namespace ostrel
{
std::string ThreadCapNote(const std::string& shown_name, int requested)
{
  // A request equal to the cap gets no note.
  if (requested <= MaxWorkers())
    return "";
  return shown_name + " is " + std::to_string(requested) + ", more threads than " + std::to_string(UsableCores()) +
         " usable cores can run: " + std::to_string(MaxWorkers()) + " are used";
}

std::string TakeThreadRefusalNote()
{
  const std::optional<int> threads_kept = TakeThreadRefusal();
  // Tests for a missing value, not for zero: a count of 0 would still be reported.
  if (!threads_kept)
    return "";
  return "the system refused to start another thread (its limit of threads or processes is reached): the "
         "calibration goes on with the " +
         std::to_string(*threads_kept) + " it has";
}
}  // namespace ostrel
