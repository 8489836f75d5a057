#include "worker.h"
#include "chunk_run.h"
#include "stored_zip.h"

namespace vostrel_impl {

ChunkJob chunk_job(const ChunkRun &run, std::size_t k, const std::string &run_key)
{
   ChunkJob job;
   job.run_key = run_key;
   job.chunk = run.chunks.at(k);
   job.filename = run.files.at(job.chunk.file).name;
   job.compression = run.compression;
   job.variations = run.variation_lines;
   return job;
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
   return chunk_to_bytes(*run_chunk(*reader, job.filename, job.chunk, job.compression, variations));
}

std::vector<unsigned char> analyse_chunk_zipped(const ChunkJob &job)
{
   return compressed(analyse_chunk_for(job));
}

} // namespace vostrel_impl
