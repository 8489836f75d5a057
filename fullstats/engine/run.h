// A command from its options to its exit status. A run: the inputs and destinations checked, the
// chunks run by the executor that the command line chose (the framework's pool, the command's
// own thread, a Dask cluster) and merged file by file as they arrive, then the results written,
// drawn and summed up.
// A merge of results files, and their description. Every problem is one line on the error
// stream, the report goes to standard output.
#ifndef VOSTREL_FULLSTATS_RUN_H
#define VOSTREL_FULLSTATS_RUN_H

#include "interrupt.h"
#include "options.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace vostrel_impl {

// Exit statuses: complete, failed (nothing written), complete but files left out.
constexpr int kRunOk = 0;
constexpr int kRunFailed = 1;
constexpr int kRunUsage = 2; // as the command line's own parser exits
constexpr int kRunSkippedFiles = 3;

struct ChunkRun;

// What a run and an executor of the caller's say to each other while the chunks run. Nothing the
// executor calls throws: what stops the run is kept here, and thrown again on the run's side
// once the executor has returned.
class RunSteps {
public:
   explicit RunSteps(CtrlC &c) : c_(c) {}
   // Ctrl-C heard, the files made whole so far merged, the bar shown; false: the run stops, for
   // the cause kept here (Ctrl-C, a file that fails the run, a failure given).
   bool between();
   // Chunk k's result as bytes, made by `made_by` ("a Dask worker"); false, and the run stops
   // blaming no file, when they do not read back (another build of the module made them).
   bool deliver(std::size_t k, const char *data, std::size_t size, const std::string &made_by);
   // The same for bytes zipped by analyse_chunk_zipped.
   bool deliver_zipped(std::size_t k, const char *data, std::size_t size, const std::string &made_by);
   // The executor's own failure (its workers, its scheduler): the run stops with this line.
   void fail(const std::string &why);
   bool interrupted() const { return c_.asked; }

   // the run's side
   void begin(const std::shared_ptr<ChunkRun> &run, std::function<void()> step);
   void begin(ChunkRun &run, std::function<void()> step); // a run that outlives every executor's thread
   void rethrow() const;
   // for an executor whose threads may outlive its return (the pool's lane left in a remote read)
   std::shared_ptr<ChunkRun> shared_run() const { return run_; }

private:
   bool stopped(std::exception_ptr why);
   CtrlC &c_;
   std::shared_ptr<ChunkRun> run_; //!
   std::function<void()> step_; //!
   std::exception_ptr stop_;    //!
};

// What runs a run's chunks: the framework's pool (pool.h), the command's own thread (serial.h),
// a Dask cluster driven from Python (executors.py). A new one implements these two calls; the
// run's start, its stop and the files' hand-over are the run's own (run_by in run.C).
class ChunkExecutor {
public:
   virtual ~ChunkExecutor() = default;
   // Once the inputs are checked: ready to run chunks (a cluster started, a worker there); gives
   // how many run side by side, which sizes the chunks.
   virtual unsigned start(RunSteps &steps) = 0;
   // Every chunk of `run` run and its result handed over (`steps.deliver`, or
   // deliver_chunk_failure for a chunk that could not run), `steps.between()` called between
   // waits; returns at once when that gives false.
   virtual void run(ChunkRun &run, RunSteps &steps) = 0;
};

// The framework's and the module's messages printed as the framework prints them, but without
// the access tokens and passwords of remote names: in the runner, and in each Dask worker.
void hide_credentials_in_messages();

// The executor of a run in this process, as the options chose it: the pool, or the command's own thread.
std::unique_ptr<ChunkExecutor> local_executor(const RunOptions &o);

// A run, its chunks run by `executor`.
int run_command(const RunOptions &o, CtrlC &c, ChunkExecutor &executor);
// The results files `o.files` added up into `o.merge`.
int merge_command(const RunOptions &o, CtrlC &c);
// The lines of --describe of the results file `o.describe`.
int describe_command(const RunOptions &o, CtrlC &c);

} // namespace vostrel_impl

#endif
