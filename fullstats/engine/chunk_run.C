#include "chunk_run.h"
#include "../../analysis/slim.h"
#include "copies.h"
#include "crash_notes.h"
#include "own_files.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

namespace vostrel_impl {

// What is merged of one input so far.
struct FileMerge {
   std::vector<std::unique_ptr<ChunkResult>> arrived; // by position among its chunks
   std::size_t merged = 0;                // chunks merged into `whole`, from the first
   std::unique_ptr<ChunkResult> whole;
   std::string failure;                   // of its first chunk that failed, in entry order
   std::string copy_error;                // why a chunk's share of its copy could not be written
};

struct RunState {
   std::atomic<bool> stop{false};          // set by the caller: chunks not yet begun are left alone
   std::atomic<Long64_t> entries_done{0};  // of the chunks done, for the progress
   std::atomic<Long64_t> chunks_done{0};
   std::atomic<std::size_t> next_chunk{0}; // the next chunk a lane of this process takes
   // Lanes in a chunk of a local file or joining a copy: after a stop, the command waits for
   // these alone. A lane reading a remote file may wait minutes on a lost server, and writes
   // nothing that outlasts the run: the command ends without it.
   std::atomic<int> held{0};
   std::mutex mutex;
   std::condition_variable ready;
   std::vector<FileMerge> merges;          // side by side with the files
   std::deque<std::pair<std::size_t, std::unique_ptr<FileResult>>> done; // file index, result
   std::size_t files_done = 0;
   std::vector<std::string> copies_made; // renamed into place, whole
   bool finished = false; // the executor has returned
};

ChunkRun::ChunkRun() : state(std::make_unique<RunState>()) {}
ChunkRun::~ChunkRun() = default;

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
   run.state->merges.resize(run.files.size());
   for (std::size_t k = 0; k < chunks.size(); ++k) {
      run.files.at(chunks[k].file).chunks.push_back(run.chunks.size());
      run.state->merges[chunks[k].file].arrived.emplace_back();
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

// The count is raised before the stop is read, and the stop set before the count is read, so
// that one of the two sides always sees the other.
bool held_unless_stopped(RunState &s)
{
   ++s.held;
   if (!s.stop)
      return true;
   --s.held;
   return false;
}

HeldLane::HeldLane(ChunkRun &run) : on(held_unless_stopped(*run.state)), run_(run) {}

HeldLane::~HeldLane()
{
   if (on)
      --run_.state->held;
}

namespace {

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
   RunState &s = *run.state;
   const RunFile &f = run.files[index];
   FileMerge &m = s.merges[index];
   auto out = std::make_unique<FileResult>();
   if (m.whole) // else booked as the command takes it (next_file_result): not all at once
      out->result = std::move(*m.whole);
   m.whole.reset();
   out->failure = m.failure;
   out->copy_error = m.copy_error;
   if (!f.copy.empty() && m.failure.empty() && m.copy_error.empty()) {
      lock.unlock(); // a join takes a while: the other lanes go on meanwhile
      if (const HeldLane joining{run}; joining.on)
         join_copy(run, index, f, *out);
      else
         out->copy_error = "the run stopped before its parts were joined";
      lock.lock();
      if (!out->copy.empty())
         s.copies_made.push_back(out->copy);
   }
   s.done.emplace_back(index, std::move(out));
   ++s.files_done;
   s.ready.notify_all();
}

} // namespace

// Takes chunk k's result: merged into its file in entry order as far as the chunks before it are
// in; once the file is whole, its result goes to the command. A chunk that failed stands for
// the whole file.
void deliver_chunk(ChunkRun &run, std::size_t k, std::unique_ptr<ChunkResult> result)
{
   RunState &s = *run.state;
   const Chunk &c = run.chunks[k];
   s.entries_done += c.last - c.first;
   ++s.chunks_done;
   std::unique_lock<std::mutex> lock(s.mutex);
   const RunFile &f = run.files[c.file];
   FileMerge &m = s.merges[c.file];
   std::size_t position = 0;
   while (f.chunks[position] != k)
      ++position;
   m.arrived[position] = std::move(result);
   while (m.merged < f.chunks.size() && m.arrived[m.merged]) {
      std::unique_ptr<ChunkResult> part = std::move(m.arrived[m.merged]);
      const Chunk &in = run.chunks[f.chunks[m.merged]];
      ++m.merged;
      if (!m.failure.empty() || !m.copy_error.empty())
         continue;
      if (!part->failure.empty())
         m.failure = Form("entries %lld to %lld: %s", in.first, in.last - 1, part->failure.c_str());
      else if (!part->slim_error.empty())
         m.copy_error = part->slim_error;
      else if (m.whole)
         merge_chunk(*m.whole, *part);
      else
         m.whole = std::move(part);
   }
   if (m.merged == f.chunks.size())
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
   std::unique_lock<std::mutex> lock(run.state->mutex);
   for (std::size_t k = 0; k < run.files.size(); ++k)
      if (run.files[k].chunks.empty())
         finish_file(run, k, lock);
}

std::vector<std::string> made_copies(ChunkRun &run)
{
   const std::lock_guard<std::mutex> lock(run.state->mutex);
   return run.state->copies_made;
}

Long64_t run_progress(const ChunkRun &run)
{
   return run.state->entries_done;
}

Long64_t run_chunks_done(const ChunkRun &run)
{
   return run.state->chunks_done;
}

void stop_run(ChunkRun &run)
{
   run.state->stop = true;
}

bool run_stopped(const ChunkRun &run)
{
   return run.state->stop;
}

bool run_settled(const ChunkRun &run)
{
   return run.state->stop && run.state->held == 0;
}

std::size_t next_lane_chunk(ChunkRun &run)
{
   const std::size_t k = run.state->next_chunk++;
   return k < run.chunks.size() && !run.state->stop ? k : run.chunks.size();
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

void executor_returned(ChunkRun &run)
{
   const std::lock_guard<std::mutex> lock(run.state->mutex);
   run.state->finished = true;
   run.state->ready.notify_all();
}

bool has_executor_returned(ChunkRun &run)
{
   const std::lock_guard<std::mutex> lock(run.state->mutex);
   return run.state->finished;
}

namespace {

bool all_made(const ChunkRun &run)
{
   return run.state->finished || run.state->files_done == run.files.size();
}

} // namespace

bool results_all_made(ChunkRun &run, int timeout_ms)
{
   RunState &s = *run.state;
   std::unique_lock<std::mutex> lock(s.mutex);
   s.ready.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !s.done.empty() || all_made(run); });
   return all_made(run);
}

Long64_t next_file_result(ChunkRun &run, int timeout_ms, FileResult &out)
{
   const Noted waiting(kDoingWaiting, "results");
   RunState &s = *run.state;
   std::unique_lock<std::mutex> lock(s.mutex);
   s.ready.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !s.done.empty() || all_made(run); });
   if (s.done.empty())
      return all_made(run) ? kEveryFileTaken : kNoFileYet;
   const auto index = static_cast<Long64_t>(s.done.front().first);
   std::unique_ptr<FileResult> result = std::move(s.done.front().second);
   s.done.pop_front();
   lock.unlock();
   out = std::move(*result);
   if (out.result.histograms.empty()) // a file that had nothing to read, or whose chunks failed
      start_chunk_result(out.result, run.variations);
   return index;
}

std::vector<std::string> message_lines(const ChunkResult &r)
{
   std::vector<std::string> lines;
   for (const auto &message : r.messages) // a message of several lines says each on its own
      for (std::size_t at = 0; at <= message.second.size();) {
         const std::size_t end = std::min(message.second.find('\n', at), message.second.size());
         lines.push_back(message.second.substr(at, end - at));
         at = end + 1;
      }
   return lines;
}

} // namespace vostrel_impl
