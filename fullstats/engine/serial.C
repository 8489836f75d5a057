#include "serial.h"
#include "chunk_run.h"
#include "worker.h"

#include <chrono>
#include <unistd.h>

namespace vostrel_impl {

namespace {

class Serial : public ChunkExecutor {
public:
   unsigned start(RunSteps &) override { return 1; }
   void run(ChunkRun &run, RunSteps &steps) override;
};

void Serial::run(ChunkRun &run, RunSteps &steps)
{
   const std::string key = std::to_string(::getpid()) + "-" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
   if (!steps.between()) // files without chunks
      return;
   for (std::size_t k = 0; k < run.chunks.size(); ++k) {
      const std::vector<unsigned char> data = analyse_chunk_for(chunk_job(run, k, key));
      if (!steps.deliver(k, reinterpret_cast<const char *>(data.data()), data.size(), "this process") ||
          !steps.between())
         return;
   }
}

} // namespace

std::unique_ptr<ChunkExecutor> serial_executor()
{
   return std::make_unique<Serial>();
}

} // namespace vostrel_impl
