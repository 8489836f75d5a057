// The analysis of one chunk of a full-statistics run (see chunk.h).
#ifndef VOSTREL_CHUNK_C
#define VOSTREL_CHUNK_C
#include "chunk.h"
#include "slim.h"
#include "event_loop.C" // the event road that a chunk shares with vostrel
#include "study.C"
#include "event_record.h"

#include <TDirectory.h>
#include <TError.h>
#include <TH1D.h>
#include <TH2D.h>
#include <TObjArray.h>
#include <TFile.h>
#include <TList.h>
#include <TROOT.h>
#include <TVirtualMutex.h>
#include <TTree.h>
#include <TUUID.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace vostrel_impl {

// A compact copy's notes: the entries it holds otherwise than its input did, named by their
// number. Nothing for a file that is no copy; notes of another form are passed over.
void read_copy_notes(TFile &file, std::vector<std::pair<Long64_t, std::string>> &notes)
{
   if (!file.GetKey(kCopySource))
      return;
   std::unique_ptr<TObjArray> kept(file.Get<TObjArray>(kCopyNotes));
   if (!kept)
      return;
   kept->SetOwner(true);
   for (const TObject *note : *kept) {
      const TString entry = note ? note->GetName() : "";
      if (entry.IsDigit())
         notes.emplace_back(entry.Atoll(), note->GetTitle());
   }
}

// The files of that name that the framework holds open, the last opened first.
std::vector<TFile *> open_files_named(const char *filename)
{
   std::vector<TFile *> found;
   R__LOCKGUARD(gROOTMutex);
   auto *files = static_cast<TList *>(gROOT->GetListOfFiles());
   for (auto *link = files->LastLink(); link && filename; link = link->Prev())
      if (auto *file = dynamic_cast<TFile *>(link->GetObject()); file && std::strcmp(file->GetName(), filename) == 0)
         found.push_back(file);
   return found;
}

// The file that the check opened and gave up on without a tree (vostrel leaves it open for the
// prompt), or null: one opened before, by the caller, is not the check's to close.
TFile *left_open(const char *filename, std::size_t before)
{
   const std::vector<TFile *> now = open_files_named(filename);
   if (now.size() <= before)
      return nullptr;
   R__LOCKGUARD(gROOTMutex);
   gROOT->GetListOfFiles()->Remove(now.front());
   return now.front();
}

// Who is capturing errors, and the handler that was in place before the first of them began.
struct ErrorCaptures {
   std::mutex mutex;
   int active = 0;
   std::atomic<ErrorHandlerFunc_t> previous{nullptr};
};

ErrorCaptures &error_captures()
{
   static ErrorCaptures captures;
   return captures;
}

thread_local std::string *tCapturedErrors = nullptr;

void capturing_error_handler(int level, Bool_t abort, const char *location, const char *message)
{
   if (tCapturedErrors && level >= kError)
      *tCapturedErrors += (tCapturedErrors->empty() ? "" : "; ") + std::string(message ? message : "");
   if (ErrorHandlerFunc_t previous = error_captures().previous.load())
      previous(level, abort, location, message);
}

// Keeps the errors said on this thread while it lives, passing every message on to the handler
// in place before, so that what is printed stays as it was. The handler is swapped by the first
// capture to begin and put back by the last to end, so captures on several threads share it.
struct ErrorCapture {
   explicit ErrorCapture(std::string &into)
   {
      ErrorCaptures &c = error_captures();
      const std::lock_guard<std::mutex> lock(c.mutex);
      if (c.active++ == 0)
         c.previous = SetErrorHandler(capturing_error_handler);
      tCapturedErrors = &into;
   }
   ~ErrorCapture()
   {
      ErrorCaptures &c = error_captures();
      const std::lock_guard<std::mutex> lock(c.mutex);
      tCapturedErrors = nullptr;
      if (--c.active == 0)
         SetErrorHandler(c.previous.load());
   }
   ErrorCapture(const ErrorCapture &) = delete;
   ErrorCapture &operator=(const ErrorCapture &) = delete;
};

// As TUUID::AsString writes it, without its one static buffer that threads would share.
std::string uuid_text(const TUUID &uuid)
{
   UChar_t b[16];
   uuid.GetUUID(b); // the fields as they lie in memory: time low, mid, high, then bytes
   UInt_t low = 0;
   UShort_t mid = 0, high = 0;
   std::memcpy(&low, b, 4);
   std::memcpy(&mid, b + 4, 2);
   std::memcpy(&high, b + 6, 2);
   char text[40];
   std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", low, mid, high, b[8], b[9],
                 b[10], b[11], b[12], b[13], b[14], b[15]);
   return text;
}

bool inspect_input(const char *filename, InputFacts &facts)
{
   const TDirectory::TContext restore;
   facts = {};
   TTree *tree = nullptr;
   TrackRows rows;
   const std::size_t before = open_files_named(filename).size();
   bool fits = false;
   {
      const ErrorCapture capture(facts.error);
      fits = setup_step(filename, [&] { return (tree = open_event_tree(filename)) && check_layout(*tree, filename, rows); });
   }
   std::unique_ptr<TFile> file(tree ? tree->GetCurrentFile() : left_open(filename, before));
   if (file) {
      unlist_file(*file); // its closing may not unlist it (see open_checked)
      facts.uuid = uuid_text(file->GetUUID());
   }
   if (!fits)
      return false;
   facts.error.clear();
   facts.entries = tree->GetEntries();
   facts.bytes = std::max<Long64_t>(tree->GetTotBytes(), 0);
   // The cluster boundaries come from the file's metadata: taken only while they rise within the
   // tree, so that a damaged record gives fewer boundaries, never a wrong range.
   // Next() gives the first entry of the cluster that it steps over, the first one included; an
   // empty cluster range (a flush repeated at one entry) gives the same start again.
   auto clusters = tree->GetClusterIterator(0);
   Long64_t steps = 0;
   for (Long64_t start = clusters.Next(); start < facts.entries && steps < facts.entries;
        start = clusters.Next(), ++steps) {
      if (start < 0 || (!facts.cluster_starts.empty() && start < facts.cluster_starts.back()))
         break;
      if (facts.cluster_starts.empty() || start > facts.cluster_starts.back())
         facts.cluster_starts.push_back(start);
   }
   if (facts.cluster_starts.empty() || facts.cluster_starts.front() != 0)
      facts.cluster_starts.assign(1, 0);
   read_copy_notes(*tree->GetCurrentFile(), facts.notes);
   return true;
}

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
      const Long64_t now = reader.handle->file->GetSize();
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

// Made in no directory: a histogram made in one would be listed there, under the framework's lock.
std::unique_ptr<TH1> unattached_scratch()
{
   const TDirectory::TContext unattached{nullptr};
   auto scratch = std::make_unique<TH1D>("vostrel_chunk_scratch", "", 1, 0, 1);
   scratch->SetDirectory(nullptr);
   return scratch;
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
   const std::unique_ptr<TH1> scratch = unattached_scratch();
   const HistogramSet h = histogram_set(r);
   const DaughterCounts nd{h.ndaughter_truth, h.ndaughter_reco, scratch.get()};
   Messages messages{true, {}};
   Long64_t entry = first;
   analyse_range(*handle->tree, handle->branches, *handle->buffers, handle->rows, first, last, nd, messages, false,
                 handle->lost,
                 [&](Fate fate, const EventFills &f) {
                    tally_entry(fate, f, h, r);
                    sink(*handle, entry++, fate, f, messages);
                 });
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

// The byte form: a tag, then per histogram its cells, statistics and entries, the cuts, the
// messages, the failure and the copy's error; numbers in this machine's representation, since
// the workers of a run are the same build.
constexpr char kChunkTag[8] = {'v', 'o', 's', 't', 'r', 'e', 'l', '3'};
constexpr int kStatistics = 13; // TH1::kNstat

struct ByteWriter {
   std::vector<unsigned char> &out;
   void raw(const void *p, std::size_t n)
   {
      const auto *c = static_cast<const unsigned char *>(p);
      out.insert(out.end(), c, c + n);
   }
   template <typename T>
   void put(const T &value) { raw(&value, sizeof value); }
   void text(const std::string &s)
   {
      put<std::uint64_t>(s.size());
      raw(s.data(), s.size());
   }
};

struct ByteReader {
   const char *at;
   std::size_t left;
   bool raw(void *p, std::size_t n)
   {
      if (n > left)
         return false;
      std::memcpy(p, at, n);
      at += n;
      left -= n;
      return true;
   }
   template <typename T>
   bool get(T &value) { return raw(&value, sizeof value); }
   bool text(std::string &s)
   {
      std::uint64_t n = 0;
      if (!get(n) || n > left)
         return false;
      s.assign(at, n);
      at += n;
      left -= n;
      return true;
   }
};

std::vector<unsigned char> chunk_to_bytes(const ChunkResult &r)
{
   std::vector<unsigned char> bytes;
   ByteWriter w{bytes};
   w.raw(kChunkTag, sizeof kChunkTag);
   w.put<std::uint64_t>(r.variations.size());
   for (const Variation &v : r.variations)
      w.text(variation_text(v));
   w.put<std::uint64_t>(r.histograms.size());
   for (const auto &h : r.histograms) {
      const auto &a = dynamic_cast<const TArrayD &>(*h); // where TH1D and TH2D keep their cells
      Double_t stats[kStatistics] = {};
      h->GetStats(stats);
      w.put<std::uint64_t>(a.GetSize());
      w.raw(a.GetArray(), sizeof(Double_t) * a.GetSize());
      w.raw(stats, sizeof stats);
      w.put<Double_t>(h->GetEntries());
   }
   w.raw(r.cuts, sizeof r.cuts);
   w.put<std::uint64_t>(r.messages.size());
   for (const auto &[level, text] : r.messages) {
      w.put<std::int32_t>(level);
      w.text(text);
   }
   w.text(r.failure);
   w.text(r.slim_error);
   return bytes;
}

bool chunk_from_bytes(const char *data, std::size_t size, ChunkResult &r)
{
   start_chunk_result(r);
   ByteReader in{data, data ? size : 0};
   char tag[sizeof kChunkTag];
   std::uint64_t variations = 0, histograms = 0;
   if (!in.raw(tag, sizeof tag) || std::memcmp(tag, kChunkTag, sizeof tag) != 0 || !in.get(variations) ||
       variations != r.variations.size())
      return false;
   for (const Variation &v : r.variations) { // a result of other variations is another result
      std::string text;
      if (!in.text(text) || text != variation_text(v))
         return false;
   }
   if (!in.get(histograms) || histograms != r.histograms.size())
      return false;
   for (const auto &h : r.histograms) {
      auto *cells = dynamic_cast<TArrayD *>(h.get());
      std::uint64_t n = 0;
      Double_t stats[kStatistics], entries = 0;
      if (!cells || !in.get(n) || n != static_cast<std::uint64_t>(cells->GetSize()) ||
          !in.raw(cells->GetArray(), sizeof(Double_t) * n) || !in.raw(stats, sizeof stats) || !in.get(entries))
         return false;
      h->PutStats(stats);
      h->SetEntries(entries);
   }
   std::uint64_t messages = 0;
   if (!in.raw(r.cuts, sizeof r.cuts) || !in.get(messages))
      return false;
   for (std::uint64_t k = 0; k < messages; ++k) {
      std::int32_t level = 0;
      std::string text;
      if (!in.get(level) || !in.text(text))
         return false;
      r.messages.emplace_back(level, std::move(text));
   }
   return in.text(r.failure) && in.text(r.slim_error) && in.left == 0;
}

} // namespace vostrel_impl

#endif
