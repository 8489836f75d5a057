#include "pool.h"
#include "copies.h"
#include "crash_notes.h"
#include "own_files.h"

#include <ROOT/TSeq.hxx>
#include <ROOT/TThreadExecutor.hxx>
#include <TROOT.h>

#include <thread>

namespace vostrel_impl {

void add_run_plan(ChunkRun &run, const std::vector<InputFile> &files, const std::vector<Chunk> &chunks,
                  const std::vector<std::string> &copies, const std::vector<std::string> &parts)
{
   const auto spans = read_spans(files.size(), chunks);
   for (std::size_t k = 0; k < files.size(); ++k) {
      RunFile f;
      f.name = files[k].name;
      f.entries = files[k].entries;
      f.copy = k < copies.size() ? copies[k] : "";
      f.origin = files[k].origin.empty() ? files[k].uuid : files[k].origin;
      f.inherited = notes_read(files[k], spans[k].second);
      run.files.push_back(std::move(f));
   }
   for (std::size_t k = 0; k < chunks.size(); ++k) {
      RunFile &f = run.files.at(chunks[k].file);
      f.chunks.push_back(run.chunks.size());
      f.arrived.emplace_back();
      run.chunks.push_back(chunks[k]);
      run.chunks.back().part = k < parts.size() ? parts[k] : "";
   }
}

void set_run_variations(ChunkRun &run, const std::vector<Variation> &variations)
{
   run.variations = variations;
   run.variation_lines.clear();
   for (const Variation &v : variations)
      run.variation_lines += (run.variation_lines.empty() ? "" : "\n") + variation_text(v);
}

std::unique_ptr<ChunkResult> run_chunk_result(const std::vector<Variation> &variations)
{
   auto result = std::make_unique<ChunkResult>();
   result->variations = variations;
   return result;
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
void join_copy(const ChunkRun &run, std::size_t index, const RunFile &f, FileResult &out)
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
   // in the run's own folder, never under a name beside the copy that someone else could plant
   const std::string temporary = run.scratch + "/joined-" + std::to_string(index) + ".root";
   out.copy_error = join_slim_parts(parts, temporary.c_str(), f.name.c_str(), f.entries, run.compression, entries, notes,
                                    f.origin);
   if (out.copy_error.empty())
      out.copy_error = put_in_place(temporary, f.copy);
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
   if (f.whole) // else booked as the command takes it (next_file_result): not all at once
      out->result = std::move(*f.whole);
   f.whole.reset();
   out->failure = f.failure;
   out->copy_error = f.copy_error;
   if (!f.copy.empty() && f.failure.empty() && f.copy_error.empty()) {
      lock.unlock(); // a join takes a while: the other lanes go on meanwhile
      if (const Held joining{run}; joining.on)
         join_copy(run, index, f, *out);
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
   const Chunk &c = run.chunks[k];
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
      const Chunk &in = run.chunks[f.chunks[f.merged]];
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
   const Chunk &c = run.chunks.at(k);
   const Noted taking(kDoingTaking, run.files[c.file].name.c_str(), c.first, c.last);
   auto result = run_chunk_result(run.variations);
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

std::unique_ptr<ChunkResult> run_chunk(ChunkReader &reader, const std::string &name, const Chunk &chunk,
                                       int compression, const std::vector<Variation> &variations)
{
   auto result = run_chunk_result(variations);
   note_chunk(name.c_str(), chunk.first, chunk.last);
   try {
      if (chunk.part.empty())
         analyse_chunk(reader, name.c_str(), chunk.first, chunk.last, *result);
      else
         slim_chunk(reader, name.c_str(), chunk.first, chunk.last, chunk.part.c_str(), compression, *result);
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
            const Chunk &c = run.chunks[k];
            const std::string &name = run.files[c.file].name;
            std::optional<Held> local;
            if (!is_remote_name(name.c_str()) && !local.emplace(run).on)
               break;
            deliver_chunk(run, k, run_chunk(reader, name, c, run.compression, run.variations));
         }
      },
      ROOT::TSeqU(threads));
}

void run_on_pool(const std::shared_ptr<ChunkRun> &run, unsigned threads, const std::function<void()> &between,
                 const std::function<void(std::size_t, FileResult &)> &on_file)
{
   start_run(*run);
   std::thread lanes([run, threads] { run_pool(*run, threads); });
   const auto returned = [&run] {
      const std::lock_guard<std::mutex> lock(run->mutex);
      return run->finished;
   };
   FileResult out;
   try {
      for (Long64_t k; (k = next_file_result(*run, kPollMs, out)) != -2; between())
         if (k >= 0)
            on_file(static_cast<std::size_t>(k), out);
   } catch (...) {
      stop_run(*run);
      // not the lanes reading a remote file, whose lost server may hold a read for minutes: they
      // write nothing, and the runner exits without them (its _exit runs no destructor they could race)
      while (!run_settled(*run) && !returned())
         std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs / 2));
      returned() ? lanes.join() : lanes.detach();
      throw;
   }
   lanes.join(); // every file is in: the lanes are on their way out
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
   if (out.result.histograms.empty()) // a file that had nothing to read, or whose chunks failed
      start_chunk_result(out.result, run.variations);
   return index;
}

std::string message_lines(const ChunkResult &r)
{
   std::string text;
   for (const auto &message : r.messages)
      text += message.second + "\n";
   return text;
}

} // namespace vostrel_impl
