// The executors' side in C++. A run is a list of files and of chunks (a file and a range of its
// entries). Whichever executor analyses the chunks (the framework's thread pool here, or Dask
// workers whose results come back as bytes), each result is handed to the run, which merges a
// file's chunks in entry order where they arrive, joins its compact copy when asked, and hands the
// command one result per file. The command's thread only polls: nothing it does while the pool
// runs reaches the interpreter, and no per-chunk object ever reaches Python. Nothing here knows
// what a chunk computes.
#ifndef VOSTREL_FULLSTATS_POOL_H
#define VOSTREL_FULLSTATS_POOL_H

#include "../analysis/chunk.h"
#include "../analysis/slim.h"
#include "plan.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace vostrel_impl {

constexpr int kPollMs = 200; // how often the run looks up from waiting: the bar and Ctrl-C

// One input of a run, with what is merged of it so far.
struct RunFile {
   std::string name;
   Long64_t entries = 0;
   std::string copy;                      // its compact copy's place, or empty
   std::string origin;                    // the UUID of the file whose events it holds: its own, or its original's
   std::vector<std::pair<Long64_t, std::string>> inherited; // the notes of an input that is a copy
   std::vector<std::size_t> chunks;       // its chunks, in entry order
   // shared, not unique: the interpreter's dictionary copies a vector of files
   std::vector<std::shared_ptr<ChunkResult>> arrived; //! by position among its chunks
   std::size_t merged = 0;                // chunks merged into `whole`, from the first
   std::shared_ptr<ChunkResult> whole;    //!
   std::string failure;                   // of its first chunk that failed, in entry order
   std::string copy_error;                // why a chunk's share of its copy could not be written
};

// What the command receives of a file once all its chunks are in.
struct FileResult {
   FileResult() {} // not an aggregate: the interpreter would build it member by member
   ChunkResult result;     // its chunks merged in entry order
   std::string failure;    // "entries A to B: why" of its first chunk that failed, or empty
   std::string copy;       // its compact copy, complete under its name, or empty
   std::string copy_error; // why its copy could not be made, or empty
};

struct ChunkRun {
   ChunkRun() {} // not an aggregate: the interpreter would build it member by member
   std::vector<RunFile> files;
   std::vector<Chunk> chunks;    // the plan's, file by file, in entry order
   int compression = 0;          // of the copies
   std::string scratch;          // the copies' own folder: their parts, and each copy while it is joined
   std::vector<Variation> variations; // that each chunk evaluates beside the nominal choices
   std::string variation_lines;       // the same, as text one a line, for the workers
   std::atomic<bool> stop{false};          //! set by the caller: chunks not yet begun are left alone
   std::atomic<Long64_t> entries_done{0};  //! of the chunks done, for the progress
   std::atomic<Long64_t> chunks_done{0};   //!
   std::atomic<std::size_t> next_chunk{0}; //! the next chunk a lane of the pool takes
   // Lanes in a chunk of a local file or joining a copy: after a stop, the command waits for
   // these alone. A lane reading a remote file may wait minutes on a lost server, and writes
   // nothing that outlasts the run: the command ends without it.
   std::atomic<int> held{0}; //!
   std::mutex mutex;                       //!
   std::condition_variable ready;          //!
   std::deque<std::pair<std::size_t, std::unique_ptr<FileResult>>> done; //! file index, result
   std::size_t files_done = 0;
   std::vector<std::string> copies_made; // renamed into place, whole
   bool finished = false; // the executor has returned
};

// The interface, which is all that the interpreter sees of this file: the implementation below
// is the compiler's alone, which keeps the library quick to load.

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

// Runs every chunk on `threads` lanes of the framework's pool; returns when all are done or,
// after a stop, when those begun are. Each lane takes the next chunk in file order and keeps its
// file open for the next, so a file is opened about once per lane, not once per chunk.
void run_pool(ChunkRun &run, unsigned threads);

// The pool run from a thread of its own, so that the calling one stays free for the bar and
// Ctrl-C: `on_file(k, result)` for each file as it is whole, `between()` between waits. Whatever
// either throws stops the run: the lanes in chunks of local files end first, then it goes on
// (a lane left reading a remote file keeps the run alive).
void run_on_pool(const std::shared_ptr<ChunkRun> &run, unsigned threads, const std::function<void()> &between,
                 const std::function<void(std::size_t, FileResult &)> &on_file);

// Chunks not yet begun are left alone; those begun end as they would, and no copy is joined after it.
void stop_run(ChunkRun &run);

// After a stop: true once no lane does what the command must wait for (a chunk of a local file,
// the join of a copy); the lanes left, if any, are in chunks of remote files.
bool run_settled(const ChunkRun &run);

// A result made elsewhere (a Dask worker's), as bytes; false when they do not read back. A chunk
// that could not run at all, for why.
bool deliver_chunk_bytes(ChunkRun &run, std::size_t k, const char *data, std::size_t size);
void deliver_chunk_failure(ChunkRun &run, std::size_t k, const char *why);

// The next file's result into `out`, giving its index; -1 when none came within `timeout_ms`,
// -2 when every file's result was taken or the executor has returned with none left.
Long64_t next_file_result(ChunkRun &run, int timeout_ms, FileResult &out);

// Entries and chunks done so far; the copies made so far, one a line, whether or not the command
// has taken their files' results.
Long64_t run_progress(const ChunkRun &run);
Long64_t run_chunks_done(const ChunkRun &run);
std::string made_copies(ChunkRun &run);

// The messages of a result, one a line: a single text, so that the command reads them without
// a per-message object.
std::string message_lines(const ChunkResult &r);

#ifndef __CLING__
// A result of one of the run's chunks, with the run's variations, for what fills it (the chunk's
// analysis, a worker's bytes) to start.
std::unique_ptr<ChunkResult> run_chunk_result(const std::vector<Variation> &variations);

// One chunk on this thread's reader; an exception that escapes the framework fails the chunk,
// never the run.
std::unique_ptr<ChunkResult> run_chunk(ChunkReader &reader, const std::string &name, const Chunk &chunk,
                                       int compression, const std::vector<Variation> &variations);
#endif

} // namespace vostrel_impl

#endif
