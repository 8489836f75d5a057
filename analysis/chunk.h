// The analysis of one chunk of a full-statistics run: a file and a range of its entries, analysed
// by the same road as vostrel's own entries, into double-precision histograms and a cut flow
// that merge exactly. The chunk knows nothing of where it runs; executors only schedule chunks,
// move their results and merge them.
#ifndef VOSTREL_CHUNK_H
#define VOSTREL_CHUNK_H

#include "../display/display.h"
#include "cuts.h"
#include "event_record.h"
#include "histograms.h"
#include "message_handlers.h"
#include "study.h"

#include <TH1.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vostrel_impl {

struct ChunkResult {
   std::vector<std::unique_ptr<TH1>> histograms; //! TH1D/TH2D: the seven by HistogramId, then the study's
   Long64_t cuts[kCutCount] = {};                   // ChunkCut rows
   std::vector<std::pair<int, std::string>> messages; // level, text: the skipped entries, in order
   std::string failure;                             // why nothing of the chunk counts, or empty
   std::string slim_error; // why the chunk's share of a compact copy could not be written, or empty
   std::vector<Variation> variations; // evaluated beside the nominal choices; set before the start
   bool study = true; // the efficiency study and the variations booked and filled (off: the seven alone)
};

// What a run needs to know of an input before any event is read.
struct InputFacts {
   Long64_t entries = 0;
   Long64_t bytes = 0; // the tree's bytes before compression, as its metadata gives them (0: unknown)
   std::vector<Long64_t> cluster_starts; // first entry of each of the tree's clusters, rising from 0
   std::vector<std::pair<Long64_t, std::string>> notes; // a compact copy's: entry, how it was written
   std::string uuid;  // the file's own UUID, as TUUID::AsString writes it (empty: it did not open)
   std::string origin; // a compact copy's: the UUID of the file whose events it holds (empty: none recorded)
   std::string error; // of a refused file: the errors said while checking it, in order, joined by "; "
};

// Opens `filename` with vostrel's own setup and layout check (which report what is wrong, naming
// the file, as they always do), reads a compact copy's notes, and closes it again; false when
// vostrel would refuse the file.
bool inspect_input(const char *filename, InputFacts &facts);

struct OwnHandle;

// An input kept open by one thread from one chunk to the next of the same file: opened, checked
// and bound once instead of once per chunk, since each open takes the framework's global locks.
struct ChunkReader {
   ChunkReader();
   ~ChunkReader();
   ChunkReader(const ChunkReader &) = delete;
   ChunkReader &operator=(const ChunkReader &) = delete;
   std::string filename; // of the file held open, or empty
   std::unique_ptr<OwnHandle> handle;
};

// Closes the reader's file, if any.
void close_reader(ChunkReader &reader);

// Makes `r` empty: double-precision histograms with the module's names and binnings, in no
// directory, and nothing counted.
void start_chunk_result(ChunkResult &r);

// The same for these variations beside the nominal choices. Callers from Python use it instead of
// assigning `variations` from another object's member: the binding moves out of a member it takes
// for a temporary, which leaves that object with no variations.
void start_chunk_result(ChunkResult &r, const std::vector<Variation> &variations);

// Analyses entries [first, last) of `filename` into `r`. Entries that vostrel skips are skipped
// here too, counted and reported in `messages`; a file that cannot be read for the chunk at all
// (it does not open, its layout or length changed) leaves `failure` set and nothing counted.
void analyse_chunk(const char *filename, Long64_t first, Long64_t last, ChunkResult &r);

// The same on the file that `reader` holds open when it is `filename` with `last` entries at
// least; otherwise the reader opens it anew, and keeps it for the next chunk.
void analyse_chunk(ChunkReader &reader, const char *filename, Long64_t first, Long64_t last, ChunkResult &r);

// The histograms that the display draws.
DrawnHistograms drawn_histograms(const ChunkResult &r);

// Adds `part` to `total` (started, or empty): bins, statistics, cuts and messages.
void merge_chunk(ChunkResult &total, const ChunkResult &part);

// A chunk result as bytes and back, for executors whose workers are other processes. Gives
// false for bytes that are not a whole chunk result.
std::vector<unsigned char> chunk_to_bytes(const ChunkResult &r);
bool chunk_from_bytes(const char *data, std::size_t size, ChunkResult &r);

} // namespace vostrel_impl

#endif
