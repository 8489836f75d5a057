// The one error of a run: it cannot go on, and the message says why in one line, naming the file,
// the option or the worker that is its cause. The command's entry catches it alone.
#ifndef VOSTREL_FULLSTATS_RUN_ERROR_H
#define VOSTREL_FULLSTATS_RUN_ERROR_H

#include <stdexcept>
#include <string>

namespace vostrel_impl {

struct RunError : std::runtime_error {
   using std::runtime_error::runtime_error;
};

// What the command line itself gets wrong, found before any input is read: the usage's exit status.
struct UsageError : RunError {
   using RunError::RunError;
};

} // namespace vostrel_impl

#endif
