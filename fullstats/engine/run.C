#include "run.h"
#include "checkpoint.h"
#include "crash_notes.h"
#include "copies.h"
#include "credentials.h"
#include "destinations.h"
#include "finish.h"
#include "inputs.h"
#include "own_files.h"
#include "paths.h"
#include "plan.h"
#include "chunk_run.h"
#include "pool.h"
#include "progress.h"
#include "report.h"
#include "results_file.h"
#include "results_names.h"
#include "run_error.h"
#include "say.h"
#include "scratch.h"
#include "serial.h"
#include "stored_zip.h"

#include "../../analysis/cuts.h"
#include "../../analysis/slim.h"
#include "../../analysis/study.h"

#include <TError.h>
#include <TROOT.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

namespace vostrel_impl {

namespace {

// An input's row in the table of the results.
struct Row {
   std::string uuid;
   Long64_t entries = 0;
   std::vector<Long64_t> skipped; // per skip row of the cut flow
   std::string status = kInputRead;
   std::string reason;
   std::string copy_of; // of a compact copy: the UUID of its original
};

// What a run is, decided before any event is read.
struct Plan {
   std::vector<std::string> names;
   std::vector<std::string> copies; // side by side with names, with --slim
   Checkpoint checkpoint;
   std::vector<InputFile> files; // those that passed the check
   std::vector<std::pair<std::string, std::string>> skipped; // left out, and why
   std::map<std::string, Row> rows;
   std::vector<Variation> variations;
   std::string variation_lines;
   ChunkResult total;
   std::size_t taken = 0; // files whose result came from the checkpoint
   std::atomic<std::size_t> kept{0}; // files whose result is in the checkpoint, for the next run to take
};

// The copies of the run (--slim): the parts in flight, the copies done.
struct Slimming {
   std::string scratch;
   mutable int held = -1; // the scratch folder's lock, which tells the next run whether this one still lives
   std::string created; // the copies' folder, when this run made it
   std::vector<std::string> done;
   void clean_up() const
   {
      std::error_code ignored;
      if (!scratch.empty())
         remove_scratch(scratch);
      let_go(held);
      if (!created.empty() && done.empty())
         std::filesystem::remove(created, ignored);
   }
};

std::vector<Long64_t> skip_counts(const ChunkResult &r)
{
   std::vector<Long64_t> counts;
   for (int k = 0; k < kCutCount; ++k)
      if (cut_is_skip(k))
         counts.push_back(r.cuts[k]);
   return counts;
}

Long64_t skipped_in(const ChunkResult &r)
{
   Long64_t n = 0;
   for (Long64_t count : skip_counts(r))
      n += count;
   return n;
}

void refuse(const std::vector<std::string> &problems)
{
   if (problems.empty())
      return;
   for (std::size_t k = 0; k + 1 < problems.size(); ++k)
      say(problems[k]);
   throw RunError(problems.back());
}

Destinations destinations_of(const RunOptions &o)
{
   Destinations d;
   d.output = o.output;
   d.output_lock = o.lock_path;
   d.plots = o.plots;
   d.slim = o.slim;
   d.checkpoint = o.checkpoint;
   d.force = o.force;
   return d;
}

// The files that pass the check; those left out (with --skip-bad-files), said and with their row.
// The run stops on the names' `problems` and on every refused file but those left out, all said at once.
void inspect(const RunOptions &o, Plan &p, const std::vector<std::string> &problems)
{
   const std::vector<InputFile> found = inspect_all(p.names, threads_of(o));
   std::vector<std::string> refused = problems;
   for (std::size_t k = 0; k < found.size(); ++k) {
      const InputFile &f = found[k];
      if (f.refused.empty())
         continue;
      if (!o.skip_bad_files) {
         refused.push_back(p.names[k] + ": " + f.refused);
         continue;
      }
      // the results say why in the words kept in its row, which a merge of them reads back
      const std::string why = f.error.empty() ? f.refused : f.error;
      p.skipped.emplace_back(p.names[k], why);
      p.rows[p.names[k]] = Row{f.uuid, 0, {}, kInputLeftOut, why, f.origin};
      if (problems.empty())
         say(p.names[k] + ": skipped: " + f.refused);
   }
   refuse(refused);
   p.files = usable(found);
}

void plan_run(const RunOptions &o, Plan &p, CtrlC &c)
{
   std::string why, lines;
   for (const std::string &v : o.vary)
      lines += (lines.empty() ? "" : "\n") + v;
   if (!parse_variations(lines, p.variations, why))
      throw UsageError("--vary " + why); // the options before any input is read
   for (const Variation &v : p.variations)
      p.variation_lines += (p.variation_lines.empty() ? "" : "\n") + variation_text(v);
   const Named named_inputs = named(o.files);
   p.names = named_inputs.names;
   p.checkpoint.folder = o.checkpoint;
   const Destinations d = destinations_of(o);
   p.copies = check_destinations(d, p.names, o.plots.empty() ? std::vector<std::string>{} : plot_files(o.plots),
                                 copies_to_resume(p.checkpoint, !o.slim.empty(), p.names));
   start_checkpoint(p.checkpoint, d, p.names, p.copies);
   try {
      inspect(o, p, named_inputs.problems);
   } catch (const RunError &) {
      forget_checkpoint(p.checkpoint);
      throw;
   }
   check(c);
   start_chunk_result(p.total, p.variations);
}

std::string copy_of(const Plan &p, const std::string &name)
{
   for (std::size_t k = 0; k < p.names.size() && k < p.copies.size(); ++k)
      if (p.names[k] == name)
         return p.copies[k];
   return "";
}

// A whole file's result added to the total, with its copy's recorded skips of what is read
// (`end`), and its row.
void count_file(Plan &p, ChunkResult &result, const InputFile &f, Long64_t end, const char *status)
{
   std::vector<Long64_t> entries;
   std::vector<std::string> texts;
   for (const auto &note : f.notes) {
      entries.push_back(note.first);
      texts.push_back(note.second);
   }
   add_recorded_skips(result, f.name, entries, texts, end);
   p.rows[f.name] = Row{f.uuid, result.cuts[kCutRead], skip_counts(result), status, "", f.origin};
   merge_chunk(p.total, result);
}

// What the run reads: the files whose stored results hold added to the total, the rest planned.
struct Reading {
   std::vector<InputFile> files;
   std::vector<Chunk> chunks;
   std::vector<std::size_t> keys; // each file's place among the checkpoint's keys
   std::vector<Long64_t> ends;    // each file's end of what is read (0: nothing)
   std::vector<std::string> copies;
};

// The files whose stored results hold, added to the total; gives the others, by their place.
std::vector<std::size_t> take_stored_results(const RunOptions &o, Plan &p, const std::vector<Chunk> &chunks,
                                             const std::vector<std::pair<Long64_t, Long64_t>> &spans)
{
   std::vector<std::string> names, uuids, copies;
   std::vector<Long64_t> entries, files, firsts, lasts;
   for (const InputFile &f : p.files) {
      names.push_back(f.name);
      uuids.push_back(f.uuid);
      entries.push_back(f.entries);
      copies.push_back(copy_of(p, f.name));
   }
   for (const Chunk &ch : chunks) {
      files.push_back(static_cast<Long64_t>(ch.file));
      firsts.push_back(ch.first);
      lasts.push_back(ch.last);
   }
   set_checkpoint_keys(p.checkpoint, o.module_version, p.variation_lines, names, uuids, entries, copies, files, firsts,
                       lasts);
   std::vector<std::size_t> fresh;
   ChunkResult stored;
   start_chunk_result(stored, p.variations);
   for (std::size_t k = 0; k < p.files.size(); ++k)
      if (take_stored_result(p.checkpoint, k, stored)) {
         count_file(p, stored, p.files[k], spans[k].second, kInputFromCheckpoint);
         ++p.taken;
         ++p.kept;
      } else {
         fresh.push_back(k);
      }
   say_taken(p.checkpoint, p.taken, p.files.size());
   return fresh;
}

Reading plan_reading(const RunOptions &o, Plan &p, unsigned workers)
{
   const std::vector<Chunk> chunks =
      plan_chunks(p.files, o.chunk_entries, o.entries > 0 ? o.entries : -1, workers);
   const auto spans = read_spans(p.files.size(), chunks);
   const std::vector<std::size_t> fresh = take_stored_results(o, p, chunks, spans);
   Reading r;
   r.files = files_kept(p.files, fresh);
   r.chunks = chunks_kept(chunks, fresh);
   for (std::size_t k : fresh) {
      r.keys.push_back(k);
      r.ends.push_back(spans[k].second);
      r.copies.push_back(copy_of(p, p.files[k].name));
   }
   return r;
}

bool any_copies(const Reading &r)
{
   for (const std::string &c : r.copies)
      if (!c.empty())
         return true;
   return false;
}

// A file whose chunks are all in: its messages said, then its result kept (--checkpoint) and
// added to the total, or the file left out (--skip-bad-files) or the run stopped.
void merge_file(const RunOptions &o, Plan &p, const Reading &r, std::size_t k, FileResult &got, Slimming &s,
                CtrlC &c)
{
   const InputFile &f = r.files[k];
   for (const std::string &line : message_lines(got.result))
      say(f.name + ": " + line);
   const bool copying = any_copies(r);
   if (!got.failure.empty()) {
      if (!o.skip_bad_files)
         throw RunError(f.name + ": " + got.failure);
      p.skipped.emplace_back(f.name, got.failure);
      p.rows[f.name] = Row{f.uuid, 0, {}, kInputLeftOut, got.failure, f.origin};
      say(f.name + ": skipped: " + got.failure + (copying ? "; no copy made" : ""));
      return;
   }
   if (!got.copy_error.empty())
      throw RunError(f.name + ": its copy: " + got.copy_error);
   if (copying) {
      under(c, [&] { s.done.push_back(got.copy); });
      if (const Long64_t emptied = r.ends[k] > 0 ? skipped_in(got.result) : 0)
         say(f.name + ": " + std::to_string(emptied) + " skipped entries written as empty events in " + got.copy +
             " (listed in its " + kCopyNotes + ")");
   }
   if (keep_result(p.checkpoint, r.keys[k], got.result, copying ? got.copy : ""))
      ++p.kept;
   count_file(p, got.result, f, r.ends[k], kInputRead);
}

std::string copies_bar(const Slimming &s, const Reading &r)
{
   std::size_t n = 0;
   for (const std::string &c : r.copies)
      n += !c.empty();
   return n ? ", " + std::to_string(s.done.size()) + "/" + std::to_string(n) + " copies" : "";
}

// Why a chunk's result that does not read back stops the run: it was made for another run.
std::string unreadable(const ChunkRun &run, std::size_t k, const std::string &made_by)
{
   const Chunk &ch = run.chunks[k];
   return "the result of " + run.files[ch.file].name + ", entries " + std::to_string(ch.first) + " to " +
          std::to_string(ch.last - 1) + ", made by " + made_by +
          ", does not read back here: it was made by another build of the module or for other variations; no "
          "file is blamed";
}

// The files made whole so far, without waiting; true once every file is.
bool drain(ChunkRun &run, const std::function<void(std::size_t, FileResult &)> &on_file)
{
   FileResult out;
   Long64_t k;
   while ((k = next_file_result(run, 0, out)) >= 0)
      on_file(static_cast<std::size_t>(k), out);
   return k == kEveryFileTaken;
}

// Chunks not yet begun left alone on every way out of an executor.
struct Stopped {
   ChunkRun &run;
   ~Stopped() { stop_run(run); }
};

// The chunks run by the executor, which hears of the run through `steps`: each file handed to
// `on_file` as it is whole, `between()` between waits, whatever stops the run thrown here once
// the executor has returned.
void run_by(ChunkExecutor &e, RunSteps &steps, const std::shared_ptr<ChunkRun> &run,
            const std::function<void()> &between, const std::function<void(std::size_t, FileResult &)> &on_file)
{
   start_run(*run);
   const Stopped stopped{*run};
   steps.begin(run, [&] {
      drain(*run, on_file);
      between();
   });
   e.run(*run, steps);
   steps.rethrow();
   if (!drain(*run, on_file))
      throw RunError("the executor returned before every chunk's result was in; no file is blamed");
}

// The copies' scratch folder made and held, each chunk's part in it.
std::vector<std::string> copy_parts(const RunOptions &o, Slimming &s, CtrlC &c, const Reading &r)
{
   under(c, [&] { // made and noted at once: an end from Ctrl-C finds it noted, or nothing made
      if (!std::filesystem::is_directory(o.slim)) {
         std::filesystem::create_directories(o.slim);
         s.created = o.slim;
      }
      // absolute: the workers of a cluster write the parts wherever they run
      clear_dead_scratch(absolute_path(o.slim), kPartsPrefix, true);
      s.scratch = held_scratch(absolute_path(o.slim), kPartsPrefix, s.held);
      if (s.scratch.empty())
         throw RunError("--slim " + o.slim + ": cannot make its scratch folder: " + os_error(errno));
      // held first, then looked at: of two commands started together, neither goes on unseen
      if (const std::string other = other_live_scratch(absolute_path(o.slim), kPartsPrefix, s.scratch);
          !other.empty())
         throw RunError("--slim " + o.slim + " is being written by " + other +
                        ": wait for it to end, or give another folder (its copies and these would replace each other)");
   });
   std::vector<std::string> parts;
   for (const Chunk &ch : r.chunks)
      parts.push_back(s.scratch + "/" + std::to_string(ch.file) + "-" + std::to_string(ch.first) + ".root");
   return parts;
}

// The run: planned, its chunks run, each file merged as it is whole.
void analyse(const RunOptions &o, Plan &p, Slimming &s, CtrlC &c, ChunkExecutor &e)
{
   plan_run(o, p, c);
   RunSteps steps(c);
   const unsigned workers = std::max(1u, e.start(steps));
   steps.rethrow();
   check(c);
   const Reading r = plan_reading(o, p, workers);
   const OnEnd cleaned_up(c, [&s] { s.clean_up(); }); // after the executor has stopped
   const std::vector<std::string> parts = any_copies(r) ? copy_parts(o, s, c, r) : std::vector<std::string>{};
   auto run = std::make_shared<ChunkRun>();
   run->compression = o.slim_compression;
   run->scratch = s.scratch;
   set_run_variations(*run, p.variations);
   add_run_plan(*run, r.files, r.chunks, r.copies, parts);
   struct CopiesMade { // a copy renamed into place is whole, even when the run stops before hearing of it
      Slimming &s;
      ChunkRun &run;
      CtrlC &c;
      ~CopiesMade()
      {
         const std::vector<std::string> made = made_copies(run);
         under(c, [&] {
            for (const std::string &copy : made)
               if (std::find(s.done.begin(), s.done.end(), copy) == s.done.end())
                  s.done.push_back(copy);
         });
      }
   } const copies_made{s, *run, c};
   ProgressBar bar;
   bar.on = o.progress;
   bar.files = static_cast<Long64_t>(r.files.size());
   for (const Chunk &ch : r.chunks)
      bar.entries += ch.last - ch.first;
   struct BarEnded { // on every way out, so that the next line starts on a line of its own
      ProgressBar &bar;
      ~BarEnded() { end_progress(bar); }
   } const bar_ended{bar};
   const auto between = [&] {
      check(c);
      show_progress(bar, run_progress(*run), run_chunks_done(*run), run->chunks.size(), copies_bar(s, r));
   };
   const auto on_file = [&](std::size_t k, FileResult &got) {
      merge_file(o, p, r, k, got, s, c);
      ++bar.files_whole;
   };
   run_by(e, steps, run, between, on_file);
   show_progress(bar, run_progress(*run), run_chunks_done(*run), run->chunks.size(), copies_bar(s, r), true);
}

ResultsRecord record_of(const RunOptions &o, const Plan &p)
{
   std::vector<std::string> name, uuid, copy_of, status, reason, skipped_names, skipped_reasons;
   std::vector<Long64_t> entries, skipped;
   const std::size_t skips = skip_counts(p.total).size();
   for (const std::string &n : p.names) {
      const Row &row = p.rows.at(n);
      name.push_back(n);
      uuid.push_back(row.uuid);
      copy_of.push_back(row.copy_of);
      entries.push_back(row.entries);
      for (std::size_t k = 0; k < skips; ++k)
         skipped.push_back(k < row.skipped.size() ? row.skipped[k] : 0);
      status.push_back(row.status);
      reason.push_back(row.reason);
   }
   for (const auto &left : p.skipped) {
      skipped_names.push_back(left.first);
      skipped_reasons.push_back(left.second);
   }
   return results_record(name, uuid, copy_of, entries, skipped, status, reason, skipped_names, skipped_reasons,
                         o.command_line, o.module_version);
}

std::string copies_kept(const Slimming &s)
{
   std::string list;
   for (const std::string &copy : s.done)
      list += (list.empty() ? "" : ", ") + copy;
   return "the " + std::to_string(s.done.size()) + " copies finished before are kept: " + list;
}

// What an interrupted run leaves for the next one, said after its "interrupted; ": the files kept in
// the checkpoint, the copies finished.
std::vector<std::string> kept_words(const RunOptions &o, const Plan &p, const Slimming &s)
{
   std::vector<std::string> lines{"nothing written"};
   if (p.kept)
      lines[0] = "no results written; " + std::to_string(p.kept) + " of " + std::to_string(p.files.size()) +
                 " files kept in the checkpoint " + p.checkpoint.folder;
   else if (!s.done.empty())
      lines[0] = "no results written";
   if (!s.done.empty())
      lines.push_back(copies_kept(s));
   return lines;
}

// The end of a run or a merge that is whole: the results and plots in place, the report on
// standard output; gives the exit status.
int finish_and_report(const std::string &output, const RunOptions &o, const ChunkResult &total,
                      const ResultsRecord &record, CtrlC &c)
{
   finish_run(output, o.plots, total, record, o.command_version, c);
   write_all(o.report_fd, without_credentials(run_report(total, record)));
   say(kept_line({output, o.plots, o.slim, o.checkpoint}));
   return record.skipped_names.empty() ? kRunOk : kRunSkippedFiles;
}

// A command's work; what stops it said in one line, with the copies that stay (`s`, if any).
int said_on_failure(CtrlC &c, const Slimming *s, const std::function<int()> &work)
{
   try {
      return work();
   } catch (const Interrupted &) {
      return interrupted(c);
   } catch (const std::exception &e) {
      if (c.asked) // what fails once Ctrl-C is pressed is its end undoing the run's files
         return interrupted(c);
      const bool kept = s && !s->done.empty();
      say(std::string(e.what()) + (kept ? "; no results written" : "; nothing written"));
      if (kept)
         say(copies_kept(*s));
      return dynamic_cast<const UsageError *>(&e) ? kRunUsage : kRunFailed;
   }
}

// The framework's and the module's messages as the framework prints them, without access tokens.
void error_without_credentials(int level, Bool_t abort, const char *location, const char *message)
{
   DefaultErrorHandler(level, abort, location, without_credentials(message ? message : "").c_str());
}

// Once the command has ended, what it said stands: a Ctrl-C then has nothing to undo or say (and
// the last words' run is gone).
struct Ended {
   CtrlC &c;
   ~Ended()
   {
      under(c, [this] {
         c.committed = true;
         c.last_words = [] { return std::vector<std::string>{}; };
      });
   }
};

} // namespace

bool RunSteps::stopped(std::exception_ptr why)
{
   if (!stop_)
      stop_ = why;
   return false;
}

bool RunSteps::between()
{
   if (stop_)
      return false;
   try {
      if (step_)
         step_();
      else
         check(c_);
      return true;
   } catch (...) {
      return stopped(std::current_exception());
   }
}

bool RunSteps::deliver(std::size_t k, const char *data, std::size_t size, const std::string &made_by)
{
   if (stop_)
      return false;
   if (!run_ || k >= run_->chunks.size())
      return stopped(std::make_exception_ptr(RunError("a chunk's result was handed to no chunk of the run")));
   if (deliver_chunk_bytes(*run_, k, data, size))
      return true;
   return stopped(std::make_exception_ptr(RunError(unreadable(*run_, k, made_by))));
}

bool RunSteps::deliver_zipped(std::size_t k, const char *data, std::size_t size, const std::string &made_by)
{
   std::vector<unsigned char> raw;
   std::string why;
   if (!decompressed(reinterpret_cast<const unsigned char *>(data), size, raw, why))
      raw.clear(); // no result: said as bytes that do not read back
   return deliver(k, reinterpret_cast<const char *>(raw.data()), raw.size(), made_by);
}

void RunSteps::fail(const std::string &why)
{
   stopped(std::make_exception_ptr(RunError(why)));
}

void RunSteps::begin(const std::shared_ptr<ChunkRun> &run, std::function<void()> step)
{
   run_ = run;
   step_ = std::move(step);
}

void RunSteps::begin(ChunkRun &run, std::function<void()> step)
{
   begin(std::shared_ptr<ChunkRun>(&run, [](ChunkRun *) {}), std::move(step));
}

void RunSteps::rethrow() const
{
   if (stop_)
      std::rethrow_exception(stop_);
}

void hide_credentials_in_messages()
{
   SetErrorHandler(error_without_credentials);
}

std::unique_ptr<ChunkExecutor> local_executor(const RunOptions &o)
{
   return o.serial ? serial_executor() : pool_executor(threads_of(o));
}

int run_command(const RunOptions &o, CtrlC &c, ChunkExecutor &executor)
{
   gROOT->SetBatch(true);
   gErrorIgnoreLevel = kWarning; // the canvases' "file created" lines stay quiet
   hide_credentials_in_messages();
   name_chunks_on_crash();
   Slimming s;
   Plan p;
   c.last_words = [&o, &p, &s] { return kept_words(o, p, s); };
   const Ended ended{c};
   return said_on_failure(c, &s, [&] {
      analyse(o, p, s, c, executor);
      return finish_and_report(o.output, o, p.total, record_of(o, p), c);
   });
}

int merge_command(const RunOptions &o, CtrlC &c)
{
   gROOT->SetBatch(true);
   gErrorIgnoreLevel = kWarning;
   hide_credentials_in_messages();
   const Ended ended{c};
   return said_on_failure(c, nullptr, [&] {
      Destinations d = destinations_of(o);
      d.output = o.merge;
      d.merging = true;
      check_destinations(d, o.files, o.plots.empty() ? std::vector<std::string>{} : plot_files(o.plots), {});
      ChunkResult total;
      const ResultsRecord record = merge_results(o.files, o.command_line, total);
      return finish_and_report(o.merge, o, total, record, c);
   });
}

int describe_command(const RunOptions &o, CtrlC &c)
{
   try {
      const std::string text = describe_results(o.describe);
      check(c); // heard while reading: nothing said but its end
      write_all(o.report_fd, text);
      return kRunOk;
   } catch (const Interrupted &) {
      return interrupted(c);
   } catch (const std::exception &e) {
      say(e.what());
      return kRunFailed;
   }
}

} // namespace vostrel_impl
