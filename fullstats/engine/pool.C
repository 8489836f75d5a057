#include "pool.h"
#include "chunk_run.h"
#include "../../analysis/message_handlers.h"

#include <ROOT/TSeq.hxx>
#include <ROOT/TThreadExecutor.hxx>
#include <TROOT.h>

#include <chrono>
#include <optional>
#include <thread>

namespace vostrel_impl {

namespace {

// Marks the executor returned on every way out, so that the command never waits for ever.
struct Returned {
   ChunkRun &run;
   ~Returned() { executor_returned(run); }
};

class Pool : public ChunkExecutor {
public:
   explicit Pool(unsigned threads) : threads_(threads) {}
   unsigned start(RunSteps &) override { return threads_; }
   void run(ChunkRun &run, RunSteps &steps) override;

private:
   unsigned threads_;
};

// The lanes run from a thread of their own, so that the calling one stays free for the bar and
// Ctrl-C. After a stop, the lanes in chunks of local files end first, then the run goes on: a
// lane left reading a remote file, whose lost server may hold a read for minutes, writes
// nothing, and the runner exits without it (its _exit runs no destructor it could race).
void Pool::run(ChunkRun &run, RunSteps &steps)
{
   const std::shared_ptr<ChunkRun> kept = steps.shared_run(); // alive for a lane left behind
   std::thread lanes([kept, threads = threads_] { run_pool(*kept, threads); });
   while (!results_all_made(run, kPollMs))
      if (!steps.between()) {
         stop_run(run);
         while (!run_settled(run) && !has_executor_returned(run))
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs / 2));
         has_executor_returned(run) ? lanes.join() : lanes.detach();
         return;
      }
   lanes.join(); // every file is in: the lanes are on their way out
}

} // namespace

void run_pool(ChunkRun &run, unsigned threads)
{
   const Returned returned{run};
   ROOT::EnableThreadSafety();
   const MessageHandlersOff quiet;
   ROOT::TThreadExecutor pool(threads);
   pool.Foreach(
      [&run](unsigned) {
         ChunkReader reader;
         for (std::size_t k = next_lane_chunk(run); k < run.chunks.size(); k = next_lane_chunk(run)) {
            const Chunk &c = run.chunks[k];
            const std::string &name = run.files[c.file].name;
            std::optional<HeldLane> local;
            if (!is_remote_name(name.c_str()) && !local.emplace(run).on)
               break;
            deliver_chunk(run, k, run_chunk(reader, name, c, run.compression, run.variations));
         }
      },
      ROOT::TSeqU(threads));
}

std::unique_ptr<ChunkExecutor> pool_executor(unsigned threads)
{
   return std::make_unique<Pool>(threads);
}

} // namespace vostrel_impl
