// The analysis of one chunk of a full-statistics run (see chunk.h).
#ifndef VOSTREL_CHUNK_C
#define VOSTREL_CHUNK_C
#include "chunk.h"
#include "slim.h"
#include "event_loop.C" // the event road that a chunk shares with vostrel
#include "chunk_bytes.C"
#include "error_capture.C"
#include "input_facts.C"
#include "study.C"
#include "event_record.h"

#include <TDirectory.h>
#include <TError.h>
#include <TH1D.h>
#include <TH2D.h>
#include <TFile.h>
#include <TROOT.h>
#include <TTree.h>

#include <algorithm>
#include <mutex>

namespace vostrel_impl {

void start_chunk_result(ChunkResult &r)
{
   const TDirectory::TContext unattached{nullptr};
   r.histograms.clear();
   for (const HistogramBooking &b : kHistogramBookings) {
      r.histograms.emplace_back(book_histogram(b, Precision::kDouble));
      r.histograms.back()->SetDirectory(nullptr);
   }
   if (r.study) {
      book_study(r.histograms);
      book_variations(r.variations, r.histograms);
   }
   std::fill(std::begin(r.cuts), std::end(r.cuts), 0);
   r.messages.clear();
   r.failure.clear();
   r.slim_error.clear();
}

void start_chunk_result(ChunkResult &r, const std::vector<Variation> &variations)
{
   r.variations = variations;
   start_chunk_result(r);
}

HistogramSet histogram_set(const ChunkResult &r)
{
   TH1 *by_id[kHistogramCount];
   for (int k = 0; k < kHistogramCount; ++k)
      by_id[k] = r.histograms[k].get();
   return histogram_set(by_id);
}

DrawnHistograms drawn_histograms(const ChunkResult &r)
{
   return drawn_histograms(histogram_set(r));
}

void tally_entry(Fate fate, const EventFills &f, const HistogramSet &h, ChunkResult &r)
{
   ++r.cuts[kCutRead];
   if (fate != Fate::kAnalysed) {
      ++r.cuts[skip_row(fate)];
      return;
   }
   r.cuts[kCutInBox] += f.in_box;
   r.cuts[kCutTruthE] += f.truth_counted;
   r.cuts[kCutRecoE] += f.reco_counted;
   r.cuts[kCutGate] += f.gate_open;
   r.cuts[kCutMatched] += f.matched;
   fill_histograms(f, h);
   fill_study({f.truth_counted, f.matched, f.truth.vertex, f.truth.momentum, f.truth_e, f.reco_e, f.deviation},
              r.histograms);
   if (f.in_box)
      fill_variations(r.variations, f.truth, f.reco, r.histograms);
}

ChunkReader::ChunkReader() = default;

// One open or close of an input at a time: each reads or deletes the tree's metadata under the
// framework's global read-write lock, whose waiters cost far more than waiting here (on 15
// threads, 200 small files opened side by side took ten times as long as one after another).
std::mutex &open_mutex()
{
   static std::mutex mutex;
   return mutex;
}

void close_reader(ChunkReader &reader)
{
   const std::lock_guard<std::mutex> lock(open_mutex());
   reader.handle.reset();
   reader.filename.clear();
}

ChunkReader::~ChunkReader()
{
   close_reader(*this);
}

// The reader's handle on `filename` for entries up to `last`: the one held, or a new one; null
// after `failure` is set, the reader then holding nothing.
OwnHandle *reader_handle(ChunkReader &reader, const char *filename, Long64_t last, std::string &failure)
{
   if (reader.handle && reader.filename == filename && reader.handle->tree->GetEntries() >= last) {
      // Sizes read from the file were checked against the file as it was when opened: one that
      // has changed since is no longer the file that the run checked.
      const Long64_t now = size_now(*reader.handle->file);
      if (now == reader.handle->size)
         return reader.handle.get();
      failure = Form("the file changed while it was read (%lld bytes when opened, now %lld)", reader.handle->size, now);
      close_reader(reader);
      return nullptr;
   }
   // The record of the file closed goes to the next one (the closing releases its binding first):
   // a new one would be zeroed and mapped while the other threads wait to open.
   auto handle = std::make_unique<OwnHandle>();
   if (reader.handle)
      handle->buffers = std::move(reader.handle->buffers);
   close_reader(reader);
   if (!handle->buffers)
      handle->buffers = std::make_unique<EventBuffers>();
   const std::lock_guard<std::mutex> lock(open_mutex());
   failure = open_own_handle(filename, last, *handle);
   if (!failure.empty()) {
      handle.reset(); // closed under the lock too
      return nullptr;
   }
   reader.handle = std::move(handle);
   reader.filename = filename;
   return reader.handle.get();
}

// The chunk analysis on the reader's file; `sink(handle, entry, fate, fills, messages)` sees every
// entry after its tally, with the record as read (the handle's buffers) and the messages said so far.
template <typename Sink>
void analyse_chunk_with(ChunkReader &reader, const char *filename, Long64_t first, Long64_t last, ChunkResult &r,
                        Sink &&sink)
{
   start_chunk_result(r);
   if (!filename || first < 0 || last < first) {
      r.failure = "no such range of entries";
      return;
   }
   // A file opened here must not become the caller's current directory.
   const TDirectory::TContext restore;
   OwnHandle *handle = reader_handle(reader, filename, last, r.failure);
   if (!handle)
      return;
   const HistogramSet h = histogram_set(r);
   DaughterCounts nd = daughter_counts(*h.ndaughter_truth, *h.ndaughter_reco);
   Messages messages{true, {}};
   Long64_t entry = first;
   analyse_range(*handle->tree, handle->branches, *handle->buffers, handle->rows, first, last, nd, messages, false,
                 handle->lost,
                 [&](Fate fate, const EventFills &f) {
                    tally_entry(fate, f, h, r);
                    sink(*handle, entry++, fate, f, messages);
                 });
   add_daughter_counts(nd);
   if (!handle->lost.empty()) {
      // The file failed, not its entries: nothing of the chunk counts, and the handle, whose
      // client has given up, is not kept for the next chunk.
      const std::string lost = handle->lost;
      close_reader(reader);
      start_chunk_result(r);
      r.failure = lost;
      return;
   }
   r.messages = std::move(messages.kept);
}

void analyse_chunk(ChunkReader &reader, const char *filename, Long64_t first, Long64_t last, ChunkResult &r)
{
   analyse_chunk_with(reader, filename, first, last, r, [](auto &&...) {});
}

// A reader of its own, closed with the chunk: the file is opened anew and must still be the one
// that was checked.
void analyse_chunk(const char *filename, Long64_t first, Long64_t last, ChunkResult &r)
{
   ChunkReader reader;
   analyse_chunk(reader, filename, first, last, r);
}

void merge_chunk(ChunkResult &total, const ChunkResult &part)
{
   if (total.histograms.empty()) {
      total.variations = part.variations;
      total.study = part.study;
      start_chunk_result(total);
   }
   // a result never started (no histograms) adds its cuts and messages alone
   for (std::size_t k = 0; k < part.histograms.size() && k < total.histograms.size(); ++k)
      total.histograms[k]->Add(part.histograms[k].get());
   for (int k = 0; k < kCutCount; ++k)
      total.cuts[k] += part.cuts[k];
   total.messages.insert(total.messages.end(), part.messages.begin(), part.messages.end());
}

} // namespace vostrel_impl

#endif
