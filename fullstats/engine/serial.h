// Every chunk of a run on the command's own thread, one after another, by the call that a Dask
// worker makes for it: for a debugger (the chunk runs where it stops), and a run with no thread
// besides the run's own.
#ifndef VOSTREL_FULLSTATS_SERIAL_H
#define VOSTREL_FULLSTATS_SERIAL_H

#include "run.h"

#include <memory>

namespace vostrel_impl {

#ifndef __CLING__
std::unique_ptr<ChunkExecutor> serial_executor();
#endif

} // namespace vostrel_impl

#endif
