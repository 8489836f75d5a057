// A run's chunks as every executor hands them over. A run is a list of files and of chunks (a
// file and a range of its entries). Whichever executor analyses the chunks (the framework's
// thread pool, the command's own thread, or Dask workers whose results come back as bytes), each
// result is handed to the run, which merges a file's chunks in entry order where they arrive,
// joins its compact copy when asked, and hands the command one result per file. How it waits and
// what it holds meanwhile is its own: an executor sees the plan, and the calls below. Nothing
// here knows what a chunk computes.
#ifndef VOSTREL_FULLSTATS_CHUNK_RUN_H
#define VOSTREL_FULLSTATS_CHUNK_RUN_H

#include "../../analysis/chunk.h"
#include "plan.h"

#include <RtypesCore.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vostrel_impl {

constexpr int kPollMs = 200; // how often the run looks up from waiting: the bar and Ctrl-C

// One input of a run, as planned.
struct RunFile {
   std::string name;
   Long64_t entries = 0;
   std::string copy;                      // its compact copy's place, or empty
   std::string origin;                    // the UUID of the file whose events it holds: its own, or its original's
   std::vector<std::pair<Long64_t, std::string>> inherited; // the notes of an input that is a copy
   std::vector<std::size_t> chunks;       // its chunks, in entry order
};

// What the command receives of a file once all its chunks are in.
struct FileResult {
   FileResult() {} // not an aggregate: the interpreter would build it member by member
   ChunkResult result;     // its chunks merged in entry order
   std::string failure;    // "entries A to B: why" of its first chunk that failed, or empty
   std::string copy;       // its compact copy, complete under its name, or empty
   std::string copy_error; // why its copy could not be made, or empty
};

struct RunState; // what the run merges and waits on: its own

struct ChunkRun {
   ChunkRun();
   ~ChunkRun();
   ChunkRun(const ChunkRun &) = delete;
   ChunkRun &operator=(const ChunkRun &) = delete;
   std::vector<RunFile> files;
   std::vector<Chunk> chunks;    // the plan's, file by file, in entry order
   int compression = 0;          // of the copies
   std::string scratch;          // the copies' own folder: their parts, and each copy while it is joined
   std::vector<Variation> variations; // that each chunk evaluates beside the nominal choices
   std::string variation_lines;       // the same, as text one a line, for the workers
   std::unique_ptr<RunState> state;   //!
};

// The run's inputs and the plan's chunks, given before it starts: each file's copy (or empty),
// each chunk's part (or none at all without copies). A copy keeps the notes of its input's copy
// for the entries that the run reads.
void add_run_plan(ChunkRun &run, const std::vector<InputFile> &files, const std::vector<Chunk> &chunks,
                  const std::vector<std::string> &copies, const std::vector<std::string> &parts);
// The variations that each chunk evaluates: set here, since the binding moves out of a member
// that is assigned another object's member.
void set_run_variations(ChunkRun &run, const std::vector<Variation> &variations);

// Files without chunks (no entries) are whole from the start.
void start_run(ChunkRun &run);

// Chunks not yet begun are left alone; those begun end as they would, and no copy is joined after it.
void stop_run(ChunkRun &run);
bool run_stopped(const ChunkRun &run);

// After a stop: true once no lane does what the command must wait for (a chunk of a local file,
// the join of a copy); the lanes left, if any, are in chunks of remote files.
bool run_settled(const ChunkRun &run);

// A result made elsewhere (a Dask worker's), as bytes; false when they do not read back. A chunk
// that could not run at all, for why.
bool deliver_chunk_bytes(ChunkRun &run, std::size_t k, const char *data, std::size_t size);
void deliver_chunk_failure(ChunkRun &run, std::size_t k, const char *why);

// The next file's result into `out`, giving its index; kNoFileYet when none came within
// `timeout_ms`, kEveryFileTaken when every file's result was taken or the executor has returned
// with none left.
constexpr Long64_t kNoFileYet = -1;
constexpr Long64_t kEveryFileTaken = -2;
Long64_t next_file_result(ChunkRun &run, int timeout_ms, FileResult &out);
// Waits up to `timeout_ms` for a file's result to take; true once no more will come (every file
// is whole, or the executor has returned).
bool results_all_made(ChunkRun &run, int timeout_ms);
// The executor has returned: nothing more is delivered.
void executor_returned(ChunkRun &run);
bool has_executor_returned(ChunkRun &run);

// Entries and chunks done so far; the copies made so far, whether or not the command has taken
// their files' results.
Long64_t run_progress(const ChunkRun &run);
Long64_t run_chunks_done(const ChunkRun &run);
std::vector<std::string> made_copies(ChunkRun &run);

// The messages of a result, one a line.
std::vector<std::string> message_lines(const ChunkResult &r);

#ifndef __CLING__
// A result of one of the run's chunks, with the run's variations, for what fills it (the chunk's
// analysis, a worker's bytes) to start.
std::unique_ptr<ChunkResult> run_chunk_result(const std::vector<Variation> &variations);

// One chunk on this thread's reader; an exception that escapes the framework fails the chunk,
// never the run.
std::unique_ptr<ChunkResult> run_chunk(ChunkReader &reader, const std::string &name, const Chunk &chunk,
                                       int compression, const std::vector<Variation> &variations);

// Chunk k's result, made on this process's lanes.
void deliver_chunk(ChunkRun &run, std::size_t k, std::unique_ptr<ChunkResult> result);

// The next chunk for a lane of this process to take; the plan's size once none is left.
std::size_t next_lane_chunk(ChunkRun &run);

// A lane counted among those that the command waits for after a stop, unless the stop came first
// (then `on` is false and the lane must begin nothing).
class HeldLane {
public:
   explicit HeldLane(ChunkRun &run);
   ~HeldLane();
   HeldLane(const HeldLane &) = delete;
   HeldLane &operator=(const HeldLane &) = delete;
   const bool on;

private:
   ChunkRun &run_;
};
#endif

} // namespace vostrel_impl

#endif
