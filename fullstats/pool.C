// The executors' side in C++. A run is a list of files and of chunks (a file and a range of its
// entries). Whichever executor analyses the chunks (the framework's thread pool here, or Dask
// workers whose results come back as bytes), each result is handed to the run, which merges a
// file's chunks in entry order where they arrive, joins its compact copy when asked, and hands the
// command one result per file. The command's thread only polls: nothing it does while the pool
// runs reaches the interpreter, and no per-chunk object ever reaches Python. Nothing here knows
// what a chunk computes.
#include "../analysis/chunk.h"
#include "../analysis/slim.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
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

struct RunChunk {
   std::size_t file;
   Long64_t first;
   Long64_t last;
   std::string part; // where the chunk's share of a compact copy goes, or empty
};

// One input of a run, with what is merged of it so far.
struct RunFile {
   std::string name;
   Long64_t entries = 0;
   std::string copy;                      // its compact copy's place, or empty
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
   std::vector<RunChunk> chunks; // file by file, in entry order
   int compression = 0;          // of the copies
   std::vector<Variation> variations; // that each chunk evaluates beside the nominal choices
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

// The run's inputs and chunks, given before it starts; add_run_file gives the file's index.
Long64_t add_run_file(ChunkRun &run, const char *name, Long64_t entries, const char *copy = "");
void add_inherited_note(ChunkRun &run, std::size_t file, Long64_t entry, const char *note);
void add_run_chunk(ChunkRun &run, std::size_t file, Long64_t first, Long64_t last, const char *part = "");
// The variations that each chunk evaluates: set here, since the binding moves out of a member
// that is assigned another object's member.
void set_run_variations(ChunkRun &run, const std::vector<Variation> &variations);

// Files without chunks (no entries) are whole from the start.
void start_run(ChunkRun &run);

// Runs every chunk on `threads` lanes of the framework's pool; returns when all are done or,
// after a stop, when those begun are. Each lane takes the next chunk in file order and keeps its
// file open for the next, so a file is opened about once per lane, not once per chunk.
void run_pool(ChunkRun &run, unsigned threads);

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

// The inputs checked side by side on `threads` threads, each with the module's own setup and
// layout check (whose errors name the file); ok[k] is 0 for a file that vostrel would refuse.
void inspect_inputs(const std::vector<std::string> &names, unsigned threads, std::vector<InputFacts> &facts,
                    std::vector<int> &ok);

// One chunk of a run, as a Dask worker receives it. Its texts are filled in while Python's lock
// is held: the binding passes a text argument through one buffer per function, which calls on
// several threads at once, without the lock, would share.
struct ChunkJob {
   ChunkJob() {} // not an aggregate: the interpreter would build it member by member
   std::string run_key;
   std::string filename;
   Long64_t first = 0;
   Long64_t last = 0;
   std::string part; // its share of a compact copy, or empty
   int compression = 0;
   std::string variations; // of the run, one a line (parse_variations)
};

// What a Dask worker runs for one chunk, as bytes: the chunk on the reader that this thread keeps
// between tasks of the run `job.run_key`; a reader kept from another run (whose file of the same
// name may have changed since) is closed first.
std::vector<unsigned char> analyse_chunk_for(const ChunkJob &job);

// The chunk that a crash names for this thread (an empty name: none; no entries: the file's open).
void note_chunk(const char *filename, Long64_t first, Long64_t last);
// The handlers of a fatal signal, which name what every thread of the run was doing, then end the
// process by the signal. The calling thread is named as the command's when `command`.
void name_chunks_on_crash(bool command = true);

} // namespace vostrel_impl

#ifndef __CLING__
#include <ROOT/TSeq.hxx>
#include <ROOT/TThreadExecutor.hxx>
#include <TROOT.h>

namespace vostrel_impl {

Long64_t add_run_file(ChunkRun &run, const char *name, Long64_t entries, const char *copy)
{
   RunFile f;
   f.name = name;
   f.entries = entries;
   f.copy = copy ? copy : "";
   run.files.push_back(std::move(f));
   return static_cast<Long64_t>(run.files.size()) - 1;
}

void add_inherited_note(ChunkRun &run, std::size_t file, Long64_t entry, const char *note)
{
   run.files.at(file).inherited.emplace_back(entry, note);
}

void set_run_variations(ChunkRun &run, const std::vector<Variation> &variations)
{
   run.variations = variations;
}

void add_run_chunk(ChunkRun &run, std::size_t file, Long64_t first, Long64_t last, const char *part)
{
   RunFile &f = run.files.at(file);
   f.chunks.push_back(run.chunks.size());
   f.arrived.emplace_back();
   run.chunks.push_back({file, first, last, part ? part : ""});
}

// What each thread of the run is doing, for a crash to name. A signal handler may not allocate,
// lock, format with stdio or reach a loaded library's thread_local (its first use on a thread
// allocates), so the notes are fixed slots of atomics, claimed by thread id, written under a
// sequence count and read by the handler as they stand. They are static because the handler has
// no other way to reach them.
enum CrashDoing { kDoingNothing, kDoingOpening, kDoingReading, kDoingTaking, kDoingJoining, kDoingWaiting };

constexpr int kCrashSlots = 256;
constexpr int kCrashText = 1024;

struct CrashSlot {
   std::atomic<long> thread{0};     // its thread id, 0 while free
   std::atomic<unsigned> written{0}; // odd while the note is being written
   std::atomic<bool> command{false};
   std::atomic<int> doing{kDoingNothing};
   std::atomic<Long64_t> first{0}, last{0};
   std::atomic<char> name[kCrashText];
};

struct CrashNotes {
   CrashSlot slots[kCrashSlots];
   std::atomic<bool> reporting{false};
};

static_assert(std::atomic<long>::is_always_lock_free && std::atomic<Long64_t>::is_always_lock_free &&
                 std::atomic<char>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free,
              "the crash notes are read inside a signal handler");

CrashNotes gCrashNotes; // zero at load: nothing to construct before a crash

long this_thread_id()
{
   return syscall(SYS_gettid);
}

// A stack of the thread's own for the handler, so that a crash by stack overflow is named too.
void give_signal_stack()
{
   stack_t now{};
   if (sigaltstack(nullptr, &now) == 0 && !(now.ss_flags & SS_DISABLE))
      return;
   constexpr std::size_t kSize = 1 << 16;
   stack_t mine{};
   mine.ss_sp = new char[kSize]; // the thread's for as long as the process lives
   mine.ss_size = kSize;
   sigaltstack(&mine, nullptr);
}

// The calling thread's slot, claimed at its first note; null when every slot is taken.
CrashSlot *own_slot()
{
   thread_local CrashSlot *mine = nullptr; // the writers' only: the handler looks slots up by id
   if (mine)
      return mine;
   const long me = this_thread_id();
   for (CrashSlot &slot : gCrashNotes.slots)
      if (slot.thread.load() == me) // a slot of an ended thread whose id came back
         return mine = &slot;
   for (CrashSlot &slot : gCrashNotes.slots) {
      long free = 0;
      if (slot.thread.compare_exchange_strong(free, me)) {
         give_signal_stack();
         return mine = &slot;
      }
   }
   return nullptr;
}

void note(CrashDoing doing, const char *name, Long64_t first = 0, Long64_t last = 0)
{
   CrashSlot *slot = own_slot();
   if (!slot)
      return;
   slot->written.fetch_add(1); // odd: a handler that reads the slot now knows it is changing
   std::atomic_thread_fence(std::memory_order_release);
   slot->doing.store(name && *name ? doing : kDoingNothing, std::memory_order_relaxed);
   slot->first.store(first, std::memory_order_relaxed);
   slot->last.store(last, std::memory_order_relaxed);
   int k = 0;
   for (; name && name[k] && k < kCrashText - 1; ++k)
      slot->name[k].store(name[k], std::memory_order_relaxed);
   slot->name[k].store(0, std::memory_order_relaxed);
   slot->written.fetch_add(1);
}

void note_chunk(const char *filename, Long64_t first, Long64_t last)
{
   note(last > first ? kDoingReading : kDoingOpening, filename, first, last);
}

// Notes of this thread that end with a scope, on every way out.
struct Noted {
   Noted(CrashDoing doing, const char *name, Long64_t first = 0, Long64_t last = 0)
   {
      note(doing, name, first, last);
   }
   ~Noted() { note(kDoingNothing, ""); }
   Noted(const Noted &) = delete;
   Noted &operator=(const Noted &) = delete;
};

// A line built in a buffer of the handler's stack: text and decimal numbers, nothing that allocates.
struct CrashLine {
   char text[kCrashText + 256];
   int size = 0;
   CrashLine &add(const char *s)
   {
      while (s && *s && size < int(sizeof text) - 1)
         text[size++] = *s++;
      return *this;
   }
   CrashLine &add(Long64_t n)
   {
      char digits[24];
      int k = 0;
      const bool negative = n < 0;
      unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(n) : n;
      do
         digits[k++] = char('0' + u % 10);
      while ((u /= 10) && k < 23);
      if (negative)
         add("-");
      while (k && size < int(sizeof text) - 1)
         text[size++] = digits[--k];
      return *this;
   }
   void say()
   {
      text[size < int(sizeof text) ? size : int(sizeof text) - 1] = '\n';
      for (int done = 0; done <= size;) {
         const ssize_t n = write(STDERR_FILENO, text + done, size + 1 - done);
         if (n <= 0)
            return;
         done += int(n);
      }
   }
};

// One slot as it stands: false when its note was being written meanwhile.
struct SlotView {
   long thread;
   bool command;
   int doing;
   Long64_t first, last;
   char name[kCrashText];
};

bool view(const CrashSlot &slot, SlotView &v)
{
   const unsigned before = slot.written.load();
   v.thread = slot.thread.load();
   v.command = slot.command.load();
   v.doing = slot.doing.load(std::memory_order_relaxed);
   v.first = slot.first.load(std::memory_order_relaxed);
   v.last = slot.last.load(std::memory_order_relaxed);
   for (int k = 0; k < kCrashText; ++k)
      v.name[k] = slot.name[k].load(std::memory_order_relaxed);
   v.name[kCrashText - 1] = 0;
   std::atomic_thread_fence(std::memory_order_acquire); // the loads above stay before the count's
   return before % 2 == 0 && slot.written.load(std::memory_order_relaxed) == before;
}

CrashLine &add_doing(CrashLine &line, const SlotView &v)
{
   switch (v.doing) {
   case kDoingOpening: return line.add("opening ").add(v.name);
   case kDoingReading: return line.add("reading ").add(v.name).add(", entries ").add(v.first).add(" to ").add(v.last - 1);
   case kDoingTaking:
      return line.add("taking the result of ").add(v.name).add(", entries ").add(v.first).add(" to ").add(v.last - 1);
   case kDoingJoining: return line.add("joining the copy ").add(v.name);
   case kDoingWaiting: return line.add("waiting for the chunks' results");
   default: return line.add(v.command ? "in the command itself" : "between chunks");
   }
}

extern "C" void name_threads_at_crash(int signal)
{
   if (gCrashNotes.reporting.exchange(true)) // another thread crashed first and names this one
      for (;;)
         pause();
   const long me = this_thread_id();
   bool named = false;
   for (const CrashSlot &slot : gCrashNotes.slots) {
      SlotView v;
      if (slot.thread.load() != me || !view(slot, v))
         continue;
      CrashLine line;
      if (v.doing == kDoingNothing)
         line.add(v.command ? "fullstats: crashed on the command's thread" : "fullstats: crashed between chunks");
      else
         add_doing(line.add("fullstats: crashed while "), v);
      line.say();
      named = true;
   }
   if (!named)
      CrashLine{}.add("fullstats: crashed on thread ").add(Long64_t(me)).add(", of which no note reads").say();
   CrashLine{}.add("fullstats: the run's threads at the crash:").say();
   for (const CrashSlot &slot : gCrashNotes.slots) {
      SlotView v;
      const bool whole = view(slot, v);
      if (!v.thread)
         continue;
      CrashLine line;
      line.add("fullstats:   thread ").add(Long64_t(v.thread));
      if (v.command)
         line.add(" (the command's)");
      if (v.thread == me)
         line.add(" (crashed)");
      line.add(": ");
      if (whole)
         add_doing(line, v);
      else
         line.add("(its note was being written)");
      line.say();
   }
   struct sigaction fallback{};
   fallback.sa_handler = SIG_DFL;
   sigaction(signal, &fallback, nullptr);
   raise(signal);
}

// The handler replaces the framework's, whose stack trace (a debugger attached to a dying
// multi-threaded process) may hang instead.
void name_chunks_on_crash(bool command)
{
   if (CrashSlot *slot = own_slot(); slot && command)
      slot->command.store(true);
   struct sigaction handler{};
   handler.sa_handler = name_threads_at_crash;
   handler.sa_flags = SA_ONSTACK;
   sigemptyset(&handler.sa_mask);
   for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
      sigaction(signal, &handler, nullptr);
}

// A lane counted among those that the command waits for after a stop, unless the stop came first
// (then `on` is false and the lane must begin nothing). The count is raised before the stop is
// read, and the stop set before the count is read, so that one of the two sides always sees the other.
struct Held {
   ChunkRun &run;
   bool on = true;
   explicit Held(ChunkRun &r) : run(r)
   {
      ++run.held;
      if (run.stop) {
         --run.held;
         on = false;
      }
   }
   ~Held()
   {
      if (on)
         --run.held;
   }
   Held(const Held &) = delete;
   Held &operator=(const Held &) = delete;
};

// A file's copy from its parts, in entry order, renamed into place once whole.
void join_copy(const ChunkRun &run, const RunFile &f, FileResult &out)
{
   std::vector<std::string> parts;
   for (std::size_t k : f.chunks)
      parts.push_back(run.chunks[k].part);
   std::vector<Long64_t> entries;
   std::vector<std::string> notes;
   for (const auto &[entry, note] : f.inherited) {
      entries.push_back(entry);
      notes.push_back(note);
   }
   const Noted joining(kDoingJoining, f.copy.c_str());
   const std::string temporary = f.copy + ".part";  // slim.JOINED, checked against the run's other files
   out.copy_error = join_slim_parts(parts, temporary.c_str(), f.name.c_str(), f.entries, run.compression, entries, notes);
   if (out.copy_error.empty() && std::rename(temporary.c_str(), f.copy.c_str()) != 0)
      out.copy_error = f.copy + ": " + std::strerror(errno);
   std::remove(temporary.c_str());
   for (const std::string &part : parts)
      std::remove(part.c_str());
   if (out.copy_error.empty())
      out.copy = f.copy;
}

// The result of a file whose chunks are all merged, its copy made if it has one and nothing failed.
void finish_file(ChunkRun &run, std::size_t index, std::unique_lock<std::mutex> &lock)
{
   RunFile &f = run.files[index];
   auto out = std::make_unique<FileResult>();
   if (f.whole) {
      out->result = std::move(*f.whole);
   } else {
      start_chunk_result(out->result, run.variations);
   }
   f.whole.reset();
   out->failure = f.failure;
   out->copy_error = f.copy_error;
   if (!f.copy.empty() && f.failure.empty() && f.copy_error.empty()) {
      lock.unlock(); // a join takes a while: the other lanes go on meanwhile
      if (const Held joining{run}; joining.on)
         join_copy(run, f, *out);
      else
         out->copy_error = "the run stopped before its parts were joined";
      lock.lock();
      if (!out->copy.empty())
         run.copies_made.push_back(out->copy);
   }
   run.done.emplace_back(index, std::move(out));
   ++run.files_done;
   run.ready.notify_all();
}

// Takes chunk k's result: merged into its file in entry order as far as the chunks before it are
// in; once the file is whole, its result goes to the command. A chunk that failed stands for
// the whole file.
void deliver_chunk(ChunkRun &run, std::size_t k, std::unique_ptr<ChunkResult> result)
{
   const RunChunk &c = run.chunks[k];
   run.entries_done += c.last - c.first;
   ++run.chunks_done;
   std::unique_lock<std::mutex> lock(run.mutex);
   RunFile &f = run.files[c.file];
   std::size_t position = 0;
   while (f.chunks[position] != k)
      ++position;
   f.arrived[position] = std::move(result);
   while (f.merged < f.chunks.size() && f.arrived[f.merged]) {
      std::shared_ptr<ChunkResult> part = std::move(f.arrived[f.merged]);
      const RunChunk &in = run.chunks[f.chunks[f.merged]];
      ++f.merged;
      if (!f.failure.empty() || !f.copy_error.empty())
         continue;
      if (!part->failure.empty())
         f.failure = Form("entries %lld to %lld: %s", in.first, in.last - 1, part->failure.c_str());
      else if (!part->slim_error.empty())
         f.copy_error = part->slim_error;
      else if (f.whole)
         merge_chunk(*f.whole, *part);
      else
         f.whole = std::move(part);
   }
   if (f.merged == f.chunks.size())
      finish_file(run, c.file, lock);
}

bool deliver_chunk_bytes(ChunkRun &run, std::size_t k, const char *data, std::size_t size)
{
   const RunChunk &c = run.chunks.at(k);
   const Noted taking(kDoingTaking, run.files[c.file].name.c_str(), c.first, c.last);
   auto result = std::make_unique<ChunkResult>();
   result->variations = run.variations;
   const bool whole = chunk_from_bytes(data, size, *result);
   if (!whole) {
      start_chunk_result(*result);
      result->failure = "the worker's result did not read back";
   }
   deliver_chunk(run, k, std::move(result));
   return whole;
}

void deliver_chunk_failure(ChunkRun &run, std::size_t k, const char *why)
{
   auto result = std::make_unique<ChunkResult>();
   start_chunk_result(*result, run.variations);
   result->failure = why;
   deliver_chunk(run, k, std::move(result));
}

void start_run(ChunkRun &run)
{
   std::unique_lock<std::mutex> lock(run.mutex);
   for (std::size_t k = 0; k < run.files.size(); ++k)
      if (run.files[k].chunks.empty())
         finish_file(run, k, lock);
}

std::string made_copies(ChunkRun &run)
{
   const std::lock_guard<std::mutex> lock(run.mutex);
   std::string lines;
   for (const std::string &copy : run.copies_made)
      lines += copy + "\n";
   return lines;
}

Long64_t run_progress(const ChunkRun &run)
{
   return run.entries_done;
}

Long64_t run_chunks_done(const ChunkRun &run)
{
   return run.chunks_done;
}

void stop_run(ChunkRun &run)
{
   run.stop = true;
}

bool run_settled(const ChunkRun &run)
{
   return run.stop && run.held == 0;
}

// One chunk on this thread's reader; an exception that escapes the framework fails the chunk,
// never the run.
std::unique_ptr<ChunkResult> run_chunk(ChunkReader &reader, const char *name, Long64_t first, Long64_t last,
                                       const std::string &part, int compression,
                                       const std::vector<Variation> &variations)
{
   auto result = std::make_unique<ChunkResult>();
   result->variations = variations;
   note_chunk(name, first, last);
   try {
      if (part.empty())
         analyse_chunk(reader, name, first, last, *result);
      else
         slim_chunk(reader, name, first, last, part.c_str(), compression, *result);
   } catch (const std::exception &e) {
      close_reader(reader);
      start_chunk_result(*result);
      result->failure = std::string("the framework failed on it: ") + e.what();
   }
   note_chunk("", 0, 0);
   return result;
}

// Marks the executor returned on every way out, so that the command never waits for ever.
struct RunFinished {
   ChunkRun &run;
   ~RunFinished()
   {
      const std::lock_guard<std::mutex> lock(run.mutex);
      run.finished = true;
      run.ready.notify_all();
   }
};

void run_pool(ChunkRun &run, unsigned threads)
{
   const RunFinished finished{run};
   ROOT::EnableThreadSafety();
   const MessageHandlersOff quiet;
   ROOT::TThreadExecutor pool(threads);
   pool.Foreach(
      [&run](unsigned) {
         ChunkReader reader;
         for (std::size_t k = run.next_chunk++; k < run.chunks.size() && !run.stop; k = run.next_chunk++) {
            const RunChunk &c = run.chunks[k];
            const std::string &name = run.files[c.file].name;
            std::optional<Held> local;
            if (!is_remote_name(name.c_str()) && !local.emplace(run).on)
               break;
            deliver_chunk(run, k,
                          run_chunk(reader, name.c_str(), c.first, c.last, c.part, run.compression, run.variations));
         }
      },
      ROOT::TSeqU(threads));
}

Long64_t next_file_result(ChunkRun &run, int timeout_ms, FileResult &out)
{
   const Noted waiting(kDoingWaiting, "results");
   std::unique_lock<std::mutex> lock(run.mutex);
   const auto over = [&run] { return run.finished || run.files_done == run.files.size(); };
   run.ready.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !run.done.empty() || over(); });
   if (run.done.empty())
      return over() ? -2 : -1;
   const auto index = static_cast<Long64_t>(run.done.front().first);
   std::unique_ptr<FileResult> result = std::move(run.done.front().second);
   run.done.pop_front();
   lock.unlock();
   out = std::move(*result);
   return index;
}

std::string message_lines(const ChunkResult &r)
{
   std::string text;
   for (const auto &message : r.messages)
      text += message.second + "\n";
   return text;
}

void inspect_inputs(const std::vector<std::string> &names, unsigned threads, std::vector<InputFacts> &facts,
                    std::vector<int> &ok)
{
   facts.assign(names.size(), {});
   ok.assign(names.size(), 0);
   if (names.empty())
      return;
   std::atomic<std::size_t> next{0};
   ROOT::EnableThreadSafety();
   const MessageHandlersOff quiet;
   ROOT::TThreadExecutor pool(std::min<std::size_t>(std::max(threads, 1u), names.size()));
   pool.Foreach(
      [&](unsigned) {
         for (std::size_t k = next++; k < names.size(); k = next++) {
            note_chunk(names[k].c_str(), 0, 0);
            ok[k] = inspect_input(names[k].c_str(), facts[k]);
            note_chunk("", 0, 0);
         }
      },
      ROOT::TSeqU(std::min<std::size_t>(std::max(threads, 1u), names.size())));
}

// The reader is left to the process at its end: closing a read-only file then would only race
// the framework's own teardown.
std::vector<unsigned char> analyse_chunk_for(const ChunkJob &job)
{
   // A worker may run chunks on several threads: its handlers stay out from its first chunk on.
   thread_local auto *quiet = new MessageHandlersOff;
   (void)quiet;
   thread_local auto *reader = new ChunkReader;
   thread_local std::string key;
   thread_local std::vector<Variation> variations;
   if (key != job.run_key) {
      close_reader(*reader);
      key = job.run_key;
      std::string unused; // the client parsed the same lines before it sent any job
      parse_variations(job.variations, variations, unused);
   }
   return chunk_to_bytes(
      *run_chunk(*reader, job.filename.c_str(), job.first, job.last, job.part, job.compression, variations));
}

} // namespace vostrel_impl
#endif
