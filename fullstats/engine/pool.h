// The framework's thread pool as an executor of a run: its lanes take the chunks in file order,
// each keeping its file open for the next, so that a file is opened about once per lane, not
// once per chunk; the command's thread only waits, shows the bar and hears Ctrl-C meanwhile.
#ifndef VOSTREL_FULLSTATS_POOL_H
#define VOSTREL_FULLSTATS_POOL_H

#include "run.h"

#include <memory>

namespace vostrel_impl {

struct ChunkRun;

// Every chunk of `run` on `threads` lanes of the pool; returns when all are done or, after a
// stop, when those begun are.
void run_pool(ChunkRun &run, unsigned threads);

#ifndef __CLING__
std::unique_ptr<ChunkExecutor> pool_executor(unsigned threads);
#endif

} // namespace vostrel_impl

#endif
