// A run of the command on the framework's pool or serially, from its options to its exit status:
// the inputs and destinations checked, the chunks run and merged file by file as they arrive,
// then the results written, drawn and summed up. Every problem is one line on the error stream,
// the report goes to standard output.
#ifndef VOSTREL_FULLSTATS_RUN_H
#define VOSTREL_FULLSTATS_RUN_H

#include "interrupt.h"
#include "options.h"

namespace vostrel_impl {

// Exit statuses: complete, failed (nothing written), complete but files left out.
constexpr int kRunOk = 0;
constexpr int kRunFailed = 1;
constexpr int kRunSkippedFiles = 3;

int run_command(const RunOptions &o, CtrlC &c);

} // namespace vostrel_impl

#endif
