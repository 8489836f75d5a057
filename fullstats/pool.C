// The framework's thread pool as an executor of chunks. The pool's tasks analyse chunks side by
// side and hand each result over as it is done; the caller (the command, on another thread)
// takes them one at a time to merge them, shows the progress and may stop the run. Nothing here
// knows what a chunk computes.
#include "../analysis/chunk.h"
#include "../analysis/slim.h"

#include <ROOT/TSeq.hxx>
#include <ROOT/TThreadExecutor.hxx>
#include <TROOT.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

struct PoolChunk {
   std::string filename;
   Long64_t first;
   Long64_t last;
   std::string part; // where the chunk's share of a compact copy goes, or empty
   int compression;  // of that part
};

struct PoolRun {
   PoolRun() {} // not an aggregate: the interpreter would build it member by member
   std::vector<PoolChunk> chunks;
   std::atomic<bool> stop{false}; //! set by the caller: chunks not yet begun are left alone
   std::mutex mutex;              //!
   std::condition_variable ready; //!
   std::deque<std::pair<std::size_t, std::unique_ptr<ChunkResult>>> done; //! chunk index, result
   bool finished = false;         // the pool has returned
};

void add_pool_chunk(PoolRun &run, const char *filename, Long64_t first, Long64_t last, const char *part = "",
                    int compression = 0)
{
   run.chunks.push_back({filename, first, last, part ? part : "", compression});
}

// The chunk that a crash of this thread names (an empty name: none; no entries: the file's open),
// and the handlers that name it.
void note_chunk(const char *filename, Long64_t first, Long64_t last);
void name_chunks_on_crash();

// The interpreter sees only the declarations above: a thread-local buffer and a signal handler
// are for the compiler alone.
#ifndef __CLING__
thread_local char tCrashNote[1024];

extern "C" void name_crashed_chunk(int signal)
{
   if (tCrashNote[0]) {
      const ssize_t written = write(STDERR_FILENO, tCrashNote, std::strlen(tCrashNote));
      (void)written;
   }
   std::signal(signal, SIG_DFL);
   std::raise(signal);
}

void note_chunk(const char *filename, Long64_t first, Long64_t last)
{
   if (!filename || !*filename)
      tCrashNote[0] = 0;
   else if (last <= first)
      std::snprintf(tCrashNote, sizeof tCrashNote, "fullstats: crashed while opening %s\n", filename);
   else
      std::snprintf(tCrashNote, sizeof tCrashNote, "fullstats: crashed while reading %s, entries %lld to %lld\n",
                    filename, first, last - 1);
}

// A fatal signal names the chunk, then ends the process. The handler replaces the framework's,
// whose stack trace (a debugger attached to a dying multi-threaded process) may hang instead.
void name_chunks_on_crash()
{
   for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
      std::signal(signal, name_crashed_chunk);
}
#endif

// Chunks not yet begun are left alone; those begun end as they would.
void stop_pool(PoolRun &run)
{
   run.stop = true;
}

// Runs every chunk on `threads` threads of the framework's pool; returns when all are done or,
// after a stop, when those begun are.
void run_pool(PoolRun &run, unsigned threads)
{
   ROOT::EnableThreadSafety();
   ROOT::TThreadExecutor pool(threads);
   pool.Foreach(
      [&run](unsigned k) {
         if (run.stop)
            return;
         const PoolChunk &c = run.chunks[k];
         auto result = std::make_unique<ChunkResult>();
         note_chunk(c.filename.c_str(), c.first, c.last);
         if (c.part.empty())
            analyse_chunk(c.filename.c_str(), c.first, c.last, *result);
         else
            slim_chunk(c.filename.c_str(), c.first, c.last, c.part.c_str(), c.compression, *result);
         note_chunk("", 0, 0);
         const std::lock_guard<std::mutex> lock(run.mutex);
         run.done.emplace_back(k, std::move(result));
         run.ready.notify_one();
      },
      ROOT::TSeqU(run.chunks.size()));
   const std::lock_guard<std::mutex> lock(run.mutex);
   run.finished = true;
   run.ready.notify_one();
}

// The next result into `out`, giving its chunk's index; -1 when none came within `timeout_ms`,
// -2 when the pool has returned and every result was taken.
Long64_t next_pool_result(PoolRun &run, int timeout_ms, ChunkResult &out)
{
   std::unique_lock<std::mutex> lock(run.mutex);
   run.ready.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&run] { return !run.done.empty() || run.finished; });
   if (run.done.empty())
      return run.finished ? -2 : -1;
   const Long64_t index = run.done.front().first;
   std::unique_ptr<ChunkResult> result = std::move(run.done.front().second);
   run.done.pop_front();
   lock.unlock();
   out = std::move(*result);
   return index;
}
