// The plan of a run's chunks: each input cut into runs of whole clusters of its tree, sized by
// entries or by what they cost to read. The plan is the one description of a chunk that every
// executor runs, and gives what of each file the run reads.
#ifndef VOSTREL_FULLSTATS_PLAN_H
#define VOSTREL_FULLSTATS_PLAN_H

#include "inputs.h"

#include <RtypesCore.h>

#include <string>
#include <utility>
#include <vector>

namespace vostrel_impl {

struct Chunk {
   Chunk() {} // not an aggregate: the interpreter would build it member by member
   Chunk(std::size_t f, Long64_t a, Long64_t b) : file(f), first(a), last(b) {}
   std::size_t file = 0; // its file's place among the run's inputs
   Long64_t first = 0;
   Long64_t last = 0;    // one past its last entry
   std::string part;     // where its share of a compact copy goes, or empty
};

// What a chunk costs to analyse, measured on the pool (see docs): a part per entry, and a part per
// byte of the branches before compression; the bytes of a cluster are its share of its tree's.
constexpr double kEntryCostS = 4.5e-6;
constexpr double kByteCostS = 0.65e-9;
constexpr int kChunksPerWorker = 4; // enough for the last chunks to even out, few enough to stay cheap
constexpr double kMinChunkS = 0.05; // below this the chunk's own cost (a result, a merge) starts to show
constexpr double kMaxChunkS = 5.0;  // progress, and the work that a lost worker takes with it

double cost(const InputFacts &f, Long64_t entries);

// Chunks of about `size` entries, each a run of whole clusters where the clusters allow (a
// cluster much larger than `size` is cut); at most `limit` entries in all (-1: all), from the first.
std::vector<Chunk> chunks(const std::vector<InputFile> &files, Long64_t size, Long64_t limit = -1);

// Chunks of whole clusters sized by what they cost to read, so that every worker gets about
// kChunksPerWorker of them, within kMinChunkS and kMaxChunkS each; raw files and compact copies
// alike. At most `limit` entries in all (-1: all), from the first.
std::vector<Chunk> chunks_by_cost(const std::vector<InputFile> &files, unsigned workers, Long64_t limit = -1);

// The run's chunks: of `chunk_entries` each when given (above 0), else by cost for `workers`.
std::vector<Chunk> plan_chunks(const std::vector<InputFile> &files, Long64_t chunk_entries, Long64_t limit,
                               unsigned workers);

// Per file, the entries [first, last) that the chunks read of it, (0, 0) for a file read not at
// all: what a file's stored result depends on, whatever the chunks' sizes.
std::vector<std::pair<Long64_t, Long64_t>> read_spans(std::size_t files, const std::vector<Chunk> &chunks);

// A compact copy's notes of the entries before `end`, those that the run reads.
std::vector<std::pair<Long64_t, std::string>> notes_read(const InputFacts &f, Long64_t end);

// The files at `kept` (rising), and their chunks, renumbered among them.
std::vector<InputFile> files_kept(const std::vector<InputFile> &files, const std::vector<std::size_t> &kept);
std::vector<Chunk> chunks_kept(const std::vector<Chunk> &chunks, const std::vector<std::size_t> &kept);

} // namespace vostrel_impl

#endif
