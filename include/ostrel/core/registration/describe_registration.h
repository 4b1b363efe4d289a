#ifndef OSTREL_CORE_REGISTRATION_DESCRIBE_REGISTRATION_H
#define OSTREL_CORE_REGISTRATION_DESCRIBE_REGISTRATION_H

#include <string>

namespace ostrel
{
// The registrations' threads in the words users read.

// Empty, or the line to say once when `requested` threads (the setting as the
// user named it: "Option --ndt-threads") are more than MaxWorkers().
std::string ThreadCapNote(const std::string& shown_name, int requested);

// Empty, or, once a process, the line that says the system refused a thread
// and the work goes on with those it has. Every front end says it where it
// says a calibration's notes.
std::string TakeThreadRefusalNote();
}  // namespace ostrel

#endif  // OSTREL_CORE_REGISTRATION_DESCRIBE_REGISTRATION_H
