// The Dask worker's side of a run: one chunk in, its result out as bytes.
#ifndef VOSTREL_FULLSTATS_WORKER_H
#define VOSTREL_FULLSTATS_WORKER_H

#include "plan.h"

#include <RtypesCore.h>

#include <string>
#include <vector>

namespace vostrel_impl {

struct ChunkRun;

// One of the plan's chunks as a process without the run receives it: with its file's name and
// the run's settings. Its texts are filled in while Python's lock is held: the binding passes a
// text argument through one buffer per function, which calls on several threads at once, without
// the lock, would share.
struct ChunkJob {
   ChunkJob() {} // not an aggregate: the interpreter would build it member by member
   std::string run_key;
   std::string filename;
   Chunk chunk;
   int compression = 0;
   std::string variations; // of the run, one a line (parse_variations)
};

// Chunk k of the run, as a worker of the run `run_key` runs it.
ChunkJob chunk_job(const ChunkRun &run, std::size_t k, const std::string &run_key);

// What a Dask worker runs for one chunk, as bytes: the chunk on the reader that this thread keeps
// between tasks of the run `job.run_key`; a reader kept from another run (whose file of the same
// name may have changed since) is closed first.
std::vector<unsigned char> analyse_chunk_for(const ChunkJob &job);
// The same, zipped as a checkpoint stores a result (mostly empty bins: small on the wire).
std::vector<unsigned char> analyse_chunk_zipped(const ChunkJob &job);

} // namespace vostrel_impl

#endif
