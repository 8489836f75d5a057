// Event loop and run summary.
//
// Each analysed entry yields its daughter counts (filled by the scans) and a record of the other
// fills, which are made in entry order on the caller's thread. When the caller has enabled the
// framework's implicit multi-threading, the entries are split into ranges that the framework's
// thread pool reads and analyses side by side, each task with its own handle on the file; the
// daughter counts (whole numbers, summed exactly) are merged and the other fills replayed in
// entry order, so every bin and every statistic equals that of a run on one thread.
#ifndef VOSTREL_EVENT_LOOP_C
#define VOSTREL_EVENT_LOOP_C
#include "cuts.h"
#include "event_record.h"
#include "histograms.h"
#include "message_handlers.h"
#include "setup.C" // the layout check and binding that the loop reads through
#include "basket_reads.C"

#include <ROOT/TSeq.hxx>
#include <ROOT/TThreadExecutor.hxx>
#include <TBasket.h>
#include <TBranch.h>
#include <TBranchElement.h>
#include <TBuffer.h>
#include <TDirectory.h>
#include <TError.h>
#include <TFile.h>
#include <TList.h>
#include <TH1F.h>
#include <TH2F.h>
#include <TLeaf.h>
#include <TMath.h>
#include <TObjArray.h>
#include <TROOT.h>
#include <TString.h>
#include <TTree.h>
#include <TVirtualMutex.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vostrel_impl {

// At most this many entries, from the first, are analysed per run.
constexpr Long64_t kMaxEntries = 1000;

struct RunCounts {
   int truth_e = 0; // events in the box with a truth electron of positive energy
   int reco_e = 0;  // events in the box with a reco electron of positive energy
};

// The messages of a range of entries: said at once on the caller's thread, or kept (by a task of
// the thread pool) to be said in entry order when the tasks are done.
struct Messages {
   bool keep = false;
   std::vector<std::pair<int, std::string>> kept; // level (kInfo, kWarning, kError), text
};

void say_now(int level, const char *text)
{
   if (level >= kError)
      Error("vostrel", "%s", text);
   else if (level >= kWarning)
      Warning("vostrel", "%s", text);
   else
      Info("vostrel", "%s", text);
}

void say(Messages &messages, int level, const char *format, ...)
{
   char text[512];
   va_list args;
   va_start(args, format);
   std::vsnprintf(text, sizeof text, format, args);
   va_end(args);
   if (messages.keep)
      messages.kept.emplace_back(level, text);
   else
      say_now(level, text);
}

// False when a collection's count is more than its arrays hold: the entry must not be scanned.
// A negative count is harmless (the scan sees no tracks) but worth a word.
bool count_fits(int count, int rows, const char *branch, Long64_t entry, Messages &messages)
{
   if (count > rows) {
      say(messages, kWarning, "entry %lld: %s is %d, more than the %d tracks its arrays hold; entry skipped", entry,
          branch, count, rows);
      return false;
   }
   if (count < 0)
      say(messages, kWarning, "entry %lld: %s is %d; taken as no tracks", entry, branch, count);
   return true;
}

// The event record's branches in two groups: what every event needs (the truth collection and
// both track counts), and the reco arrays, which only events in the fiducial box need. Reading
// the second group on demand saves decompressing them for the events that never look at them.
// A branch of the record with what its checked read needs: its single leaf, or for the daughters
// the element whose object the read fills.
struct RecordBranch {
   TBranch *branch;
   const TLeaf *leaf;       // null for the daughters
   TBranchElement *lists;   // the daughters' branch, null for the others
   BasketWatch baskets{};   // what its reads have shown of its baskets
};

struct RecordBranches {
   std::vector<RecordBranch> every_event;
   std::vector<RecordBranch> in_box;
};

RecordBranches record_branches(TTree &tree)
{
   RecordBranches r;
   for (const char *prefix : {"truth", "reco"})
      for (const BranchLayout &want : kCollectionLayout) {
         TBranch *branch = tree.GetBranch(TString::Format("%s_%s", prefix, want.quantity));
         auto *lists = dynamic_cast<TBranchElement *>(branch);
         const auto *leaf = lists ? nullptr : static_cast<const TLeaf *>(branch->GetListOfLeaves()->At(0));
         const bool every_event = std::strcmp(prefix, "truth") == 0 || want.shape == BranchShape::kCount;
         (every_event ? r.every_event : r.in_box).push_back({branch, leaf, lists});
      }
   return r;
}

// One entry's bytes in its basket, as the basket's own records place them.
struct EntryBytes {
   const unsigned char *data = nullptr;
   Int_t size = 0; // up to the next entry, or to the basket's last byte
};

// False when the entry's basket does not read, or its records (the entries it holds, its last
// byte, the entry's offset and length) put the entry beyond the bytes that its key says the
// basket holds: the framework takes them as they stand and reads whatever lies in the buffer
// there, left over from another basket or past its end.
bool entry_bytes(TBranch &branch, BasketWatch &watch, Long64_t entry, EntryBytes &bytes)
{
   // The tree's metadata is read from the file too: the basket records end at the last basket,
   // and a basket kept with the tree is a basket, not another object the metadata pointed to.
   const Long64_t *first = branch.GetBasketEntry();
   const Int_t baskets = branch.GetWriteBasket() + 1;
   if (!first || baskets < 1 || baskets > branch.GetMaxBaskets())
      return false;
   const Long64_t k = TMath::BinarySearch<Long64_t>(baskets, first, entry);
   const TObjArray &kept = *branch.GetListOfBaskets();
   const TObject *slot = k >= 0 && k < kept.GetSize() ? kept.UncheckedAt(static_cast<Int_t>(k)) : nullptr;
   if (slot && !dynamic_cast<const TBasket *>(slot))
      return false;
   TBasket *basket = k < 0 ? nullptr : watched_basket(branch, static_cast<Int_t>(k), slot != nullptr, watch);
   const TBuffer *buffer = basket ? basket->GetBufferRef() : nullptr;
   if (!buffer || !buffer->Buffer())
      return false;
   const Long64_t n = entry - first[k];
   if (n < 0 || n >= basket->GetNevBuf())
      return false;
   const Int_t *offsets = basket->GetEntryOffset();
   Long64_t begin, end;
   if (offsets) {
      begin = offsets[n];
      end = n + 1 < basket->GetNevBuf() ? offsets[n + 1] : basket->GetLast();
   } else {
      begin = basket->GetKeylen() + n * basket->GetNevBufSize();
      end = begin + basket->GetNevBufSize();
   }
   const Long64_t held = Long64_t(basket->GetKeylen()) + basket->GetObjlen();
   if (begin < basket->GetKeylen() || end < begin || end > basket->GetLast() || basket->GetLast() > held ||
       held > buffer->BufferSize())
      return false;
   bytes.data = reinterpret_cast<const unsigned char *>(buffer->Buffer()) + begin;
   bytes.size = static_cast<Int_t>(end - begin);
   return true;
}

std::uint32_t big_endian(const unsigned char *p)
{
   return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// A daughters entry as the framework streams a vector<vector<int> >: a flagged byte count, the
// class version, the number of lists, then each list's length and its values, 4 bytes each.
// True only when every length fits the entry's bytes and they add up to them: the framework
// sizes each list from the stored length before it reads, so a damaged length (2^30, or a
// negative one) would otherwise make it allocate gigabytes or throw.
bool daughters_fit(const EntryBytes &bytes)
{
   constexpr std::uint32_t kByteCountFlag = 0x40000000;
   if (bytes.size < 10 || big_endian(bytes.data) != (kByteCountFlag | std::uint32_t(bytes.size - 4)))
      return false;
   Long64_t at = 10;
   const auto lists = static_cast<Int_t>(big_endian(bytes.data + 6));
   if (lists < 0 || lists > (bytes.size - at) / 4)
      return false;
   for (Int_t k = 0; k < lists; ++k) {
      const auto length = static_cast<Int_t>(big_endian(bytes.data + at));
      at += 4;
      if (length < 0 || length > (bytes.size - at) / 4)
         return false;
      at += 4 * Long64_t(length);
   }
   return at == bytes.size;
}

// The bytes a vector<vector<int> > of this content takes in the stream.
Long64_t streamed_size(const std::vector<std::vector<int>> &lists)
{
   Long64_t size = 10;
   for (const std::vector<int> &list : lists)
      size += 4 + 4 * Long64_t(list.size());
   return size;
}

// The bytes that reading this entry of a leaf branch gives: its static length (rows times values
// per row) times the value size, for a counted array times the entry's count, which the framework
// takes as 0 when negative and as the count leaf's recorded maximum when beyond it.
Long64_t leaf_bytes(const TLeaf &leaf)
{
   Long64_t rows = 1;
   if (const TLeaf *count = leaf.GetLeafCount())
      rows = std::clamp<Long64_t>(static_cast<Long64_t>(count->GetValue()), 0, count->GetMaximum());
   return rows * leaf.GetLenStatic() * leaf.GetLenType();
}

// Reads one branch's entry; true only when the read gives exactly the bytes the layout implies,
// after the entry's place in its basket, and for the daughters every stored length, were
// checked against the basket before the framework reads.
bool read_checked(RecordBranch &b, Long64_t entry)
{
   EntryBytes bytes;
   if (!entry_bytes(*b.branch, b.baskets, entry, bytes))
      return false;
   if (b.lists) {
      if (!daughters_fit(bytes) || b.branch->GetEntry(entry) != bytes.size)
         return false;
      const auto *lists = reinterpret_cast<const std::vector<std::vector<int>> *>(b.lists->GetObject());
      return lists && streamed_size(*lists) == bytes.size;
   }
   const Long64_t expected = leaf_bytes(*b.leaf);
   return expected <= bytes.size && b.branch->GetEntry(entry) == expected;
}

// An exception's text, as it closes a message.
std::string reason(const std::exception &e)
{
   return std::string(" (") + e.what() + ")";
}

// False when any branch failed to read: the buffers are then part old, part new. Every branch
// holds every entry, as the setup checked. An exception that the framework throws on damaged
// bytes leaves its text in `why`.
bool read_branches(std::vector<RecordBranch> &branches, Long64_t entry, std::string &why)
{
   try {
      for (RecordBranch &branch : branches)
         if (!read_checked(branch, entry))
            return false;
      return true;
   } catch (const std::exception &e) {
      why = reason(e);
      return false;
   }
}

// Why a read that failed on a file that a server delivers is the transport's fault, or empty when
// the basket itself is damaged (as it would be in a local file, whose failed reads are always the
// basket's own): the client has given the file up, or the server no longer gives its first bytes.
// The tree's cache goes first, whatever the verdict: after a fill that failed, it hands back what
// its buffer held before (sorted, never transferred) as the baskets asked for.
std::string transport_failure(TTree &tree)
{
   TFile *file = tree.GetCurrentFile();
   if (!file || !is_remote_name(file->GetName()))
      return {};
   const Long64_t cache = tree.GetCacheSize();
   tree.SetCacheSize(0);
   if (file->IsZombie() || !file->IsOpen())
      return "the connection to its server was lost";
   char head[4] = {};
   if (file->ReadBuffer(head, 0, sizeof head) || std::memcmp(head, "root", sizeof head) != 0)
      return "its server no longer delivers it";
   tree.SetCacheSize(cache); // a new one, filled anew
   return {};
}

// Sets `lost` when the read of this entry failed for the transport; true then.
bool transport_lost(TTree &tree, Long64_t entry, std::string &lost)
{
   const std::string why = transport_failure(tree);
   if (!why.empty())
      lost = Form("entry %lld did not arrive: %s", entry, why.c_str());
   return !why.empty();
}

// False, after an error naming the entry, when the collection holds fewer daughters lists than
// tracks: the scan would stop at the first missing list with out_of_range.
bool lists_cover(const TrackCollection &tracks, const char *collection, Long64_t entry, Messages &messages)
{
   const std::size_t lists = tracks.daughters ? tracks.daughters->size() : 0;
   if (tracks.count <= 0 || static_cast<std::size_t>(tracks.count) <= lists)
      return true;
   say(messages, kError, "entry %lld: the %s collection has %d tracks but %zu daughters lists; entry skipped", entry,
       collection, tracks.count, lists);
   return false;
}

// What an analysed entry adds to the run besides its daughter counts.
struct EventFills {
   bool in_box = false;        // the truth electron starts in the fiducial box
   bool truth_counted = false; // in the box with a truth electron of positive energy
   bool reco_counted = false;  // in the box with a reco electron of positive energy
   bool gate_open = false;     // the pair was tested for a match
   bool matched = false;
   double truth_e = 0, reco_e = 0, theta = 0, deviation = 0;
   SelectedElectron truth, reco; // of an event in the box, for the study of a full-statistics run
};

void fill_histograms(const EventFills &f, const HistogramSet &h)
{
   if (f.truth_counted)
      h.truth_e_all->Fill(f.truth_e);
   if (!f.matched)
      return;
   h.truth_e_match->Fill(f.truth_e);
   h.reco_m_truth->Fill(f.reco_e - f.truth_e);
   h.reco_v_truth->Fill(f.truth_e, f.reco_e);
   h.dtheta_theta->Fill(f.theta, f.deviation);
}

void apply_fills(const EventFills &f, const HistogramSet &h, RunCounts &counts)
{
   counts.truth_e += f.truth_counted;
   counts.reco_e += f.reco_counted;
   fill_histograms(f, h);
}

// Where the scans of one range of entries put the daughter counts.
struct DaughterCounts {
   TH1 *truth;
   TH1 *reco;
   TH1 *scratch; // receives the first truth scan of every entry, never shown
};

// An entry counts whole or not at all: everything that can make it skipped (the reco read, the
// reco daughters) is settled before the first fill. A first truth scan into a scratch histogram
// tells whether the event needs its reco collection; the scan is cheap next to the read.
Fate analyse_event(const EventBuffers &b, RecordBranches &branches, Long64_t entry, const DaughterCounts &nd,
                   Messages &messages, EventFills &fills, TTree &tree, std::string &lost)
{
   // No truth electron leaves the vertex at 0, which is outside the box.
   fills.in_box = fv_shwr_vtx(scan_primary_e(truth_tracks(b), *nd.scratch).vertex);
   if (fills.in_box) {
      std::string why;
      if (!read_branches(branches.in_box, entry, why)) {
         if (transport_lost(tree, entry, lost))
            return Fate::kRecoUnreadable;
         say(messages, kError, "entry %lld: the reco collection could not be read; entry skipped%s", entry,
             why.c_str());
         return Fate::kRecoUnreadable;
      }
      if (!lists_cover(reco_tracks(b), "reco", entry, messages))
         return Fate::kShortRecoLists;
   }
   const SelectedElectron truth = scan_primary_e(truth_tracks(b), *nd.truth);
   if (!fills.in_box)
      return Fate::kAnalysed;
   const SelectedElectron reco = scan_primary_e(reco_tracks(b), *nd.reco);

   const PairDecision d = decide_pair(truth, reco, kNominalWindows);
   fills.truth_counted = d.truth_counted;
   fills.reco_counted = d.reco_counted;
   fills.gate_open = d.gate_open;
   fills.matched = d.matched;
   fills.truth_e = truth.momentum.E();
   fills.reco_e = reco.momentum.E();
   fills.truth = truth;
   fills.reco = reco;
   if (fills.matched) {
      fills.deviation = opening_angle(truth.momentum, reco.momentum);
      fills.theta = theta_x(truth.momentum);
   }
   return Fate::kAnalysed;
}

void print_progress_line()
{
   std::cout << "processing: " << 0.0 << "%" << std::endl;
}

// Reads entries [first, last) of a tree bound to b, each once, and analyses those that read whole
// and fit the buffers; every other entry is reported and adds nothing. `tally` receives, in entry
// order, each entry's fate and, for an analysed one, its fills. This is the one road of an entry,
// whoever runs the range (vostrel on its thread, a task of the thread pool, a chunk of a
// full-statistics run). A read that fails for the transport (the file's server lost) is no
// unreadable entry: it sets `lost`, and the range stops there, that entry not tallied; a tally
// that meets such a failure itself sets `lost` too.
template <typename Tally>
void analyse_range(TTree &tree, RecordBranches &branches, const EventBuffers &b, const TrackRows &rows,
                   Long64_t first, Long64_t last, const DaughterCounts &nd, Messages &messages, bool progress,
                   std::string &lost, Tally &&tally)
{
   for (Long64_t entry = first; entry < last && lost.empty(); ++entry) {
      tree.LoadTree(entry);
      std::string why;
      const bool whole = read_branches(branches.every_event, entry, why);
      if (progress && entry == 0)
         print_progress_line();
      EventFills fills;
      Fate fate = Fate::kAnalysed;
      if (!whole && transport_lost(tree, entry, lost))
         break;
      if (!whole) {
         say(messages, kError, "entry %lld could not be read; skipped%s", entry, why.c_str());
         fate = Fate::kUnreadable;
      } else if (!(count_fits(b.truth_Ntrack, rows.truth, "truth_Ntrack", entry, messages) &&
                   count_fits(b.reco_Ntrack, rows.reco, "reco_Ntrack", entry, messages)))
         fate = Fate::kBeyondArrays;
      else if (!lists_cover(truth_tracks(b), "truth", entry, messages))
         fate = Fate::kShortTruthLists;
      else
         fate = analyse_event(b, branches, entry, nd, messages, fills, tree, lost);
      if (!lost.empty())
         break;
      tally(fate, fills);
   }
}

TH1 *empty_copy(const TH1 &h)
{
   auto *copy = static_cast<TH1 *>(h.Clone());
   copy->SetDirectory(nullptr);
   copy->Reset();
   return copy;
}

// One range of entries analysed by a task of the thread pool, on a handle of its own.
struct RangeResult {
   std::unique_ptr<TH1> nd_truth, nd_reco, scratch;
   std::vector<EventFills> fills;
   Messages messages{true, {}};
};

// A handle of its own on an input file: the file opened anew, its layout checked again and a
// record of its own bound to it; the binding is released before the file closes and the
// record ends, on every way out.
struct OwnHandle {
   std::unique_ptr<EventBuffers> buffers; // zeroed, bound to the tree while the handle lives
   std::unique_ptr<TFile> file;
   TTree *tree = nullptr;
   TrackRows rows{};
   std::string lost; // why its server stopped delivering the file: nothing more is read through it
   Long64_t size = 0; // the file's, when opened
   RecordBranches branches; // of the tree, with what they have shown of its baskets; go before it
   ~OwnHandle()
   {
      if (tree)
         tree->ResetBranchAddresses();
   }
};

bool is_remote_name(const char *filename)
{
   return filename && std::strstr(filename, "://") != nullptr;
}

// Out of the framework's list of open files, so that nothing global points at it when it goes.
void unlist_file(TFile &file)
{
   R__LOCKGUARD(gROOTMutex);
   gROOT->GetListOfFiles()->Remove(&file);
}

std::string open_checked(const char *filename, Long64_t last, OwnHandle &h)
{
   // Kept out of the framework's list of files: a handle of a task is its own, and the list is
   // shared by every thread under the framework's global lock.
   // A remote name cannot go without it (the option makes TFile::Open take the name as a local
   // path), so such a file leaves the list at once: its client's closing after a lost server
   // skips the framework's own removal (TFile::Close returns early on a file no longer open),
   // which left a dangling pointer there for the next open or close on any thread.
   if (const std::string why = header_unreadable(filename); !why.empty())
      return "cut short or damaged: " + why;
   const bool remote = is_remote_name(filename);
   h.file.reset(TFile::Open(filename, remote ? "read" : "READ_WITHOUT_GLOBALREGISTRATION"));
   if (remote && h.file)
      unlist_file(*h.file);
   if (!h.file || h.file->IsZombie())
      return "the file cannot be opened";
   if (const std::string why = directory_unreadable(*h.file, kEventDirectory); !why.empty())
      return "cut short or damaged: " + why;
   auto *tree = h.file->Get<TTree>(kEventTreePath);
   if (!tree)
      return std::string("no tree \"") + kEventTreePath + "\"";
   if (tree->GetEntries() < last)
      return Form("the tree holds %lld entries, fewer than %lld", tree->GetEntries(), last);
   if (!check_layout(*tree, filename, h.rows))
      return "the layout does not fit the event record";
   h.tree = tree;
   if (!bind_event_buffers(*tree, *h.buffers, false))
      return "the branches cannot be bound";
   h.branches = record_branches(*tree);
   h.size = h.file->GetSize();
   return {};
}

// Opens `filename` for entries up to `last`; gives an empty text, or why the file cannot be read.
// The record is the handle's own if it has one: every field that an entry's analysis uses is
// read for that entry first, so what an earlier file left there is never seen.
// The framework may throw on it (damaged bytes met only now), and nothing may leave a task of
// the pool or a chunk.
std::string open_own_handle(const char *filename, Long64_t last, OwnHandle &h)
{
   if (!h.buffers) // a caller may hand over a record of its own, to spare a zeroed 2.4 MB
      h.buffers = std::make_unique<EventBuffers>();
   h.buffers->truth_daughters = nullptr;
   h.buffers->reco_daughters = nullptr;
   try {
      return open_checked(filename, last, h);
   } catch (const std::exception &e) {
      return std::string("the framework failed on it: ") + e.what();
   }
}

// Every entry of a range that a task could not read, in entry order.
void report_unreadable(RangeResult &r, Long64_t first, Long64_t last, const std::string &why)
{
   for (Long64_t entry = first; entry < last; ++entry)
      say(r.messages, kError, "entry %lld could not be read; skipped%s", entry, why.c_str());
}

void analyse_range_alone(const char *filename, const TrackRows &rows, Long64_t first, Long64_t last,
                         RangeResult &r)
{
   // The caller's thread runs tasks too: its current directory (the input file, where the
   // display's objects go) must come back when this task's file is closed.
   const TDirectory::TContext restore;
   OwnHandle h;
   // The file is opened anew: it must still be the one that the setup checked.
   const std::string failure = open_own_handle(filename, last, h);
   if (!failure.empty() || h.rows.truth != rows.truth || h.rows.reco != rows.reco) {
      report_unreadable(r, first, last, failure.empty() ? "" : " (" + failure + ")");
      return;
   }
   const DaughterCounts nd{r.nd_truth.get(), r.nd_reco.get(), r.scratch.get()};
   analyse_range(*h.tree, h.branches, *h.buffers, rows, first, last, nd, r.messages, false, h.lost,
                 [&r](Fate fate, const EventFills &f) {
                    if (fate == Fate::kAnalysed)
                       r.fills.push_back(f);
                 });
   if (!h.lost.empty())
      say(r.messages, kError, "%s: %s; the entries from it to %lld are not analysed", filename, h.lost.c_str(),
          last - 1);
}

// The handlers taken out, and how many sections want them out. Never destroyed: a worker's
// sections last until its process ends, and nothing here may run in the framework's teardown.
struct MessageHandlersKept {
   std::mutex mutex;
   int active = 0;
   std::vector<TObject *> handlers;
};

MessageHandlersKept &message_handlers_kept()
{
   static auto *kept = new MessageHandlersKept;
   return *kept;
}

MessageHandlersOff::MessageHandlersOff()
{
   MessageHandlersKept &kept = message_handlers_kept();
   const std::lock_guard<std::mutex> lock(kept.mutex);
   if (kept.active++ > 0)
      return;
   R__LOCKGUARD(gROOTMutex);
   TSeqCollection *list = gROOT->GetListOfMessageHandlers();
   while (TObject *handler = list ? list->First() : nullptr) {
      list->Remove(handler);
      kept.handlers.push_back(handler);
   }
}

MessageHandlersOff::~MessageHandlersOff()
{
   MessageHandlersKept &kept = message_handlers_kept();
   const std::lock_guard<std::mutex> lock(kept.mutex);
   if (--kept.active > 0)
      return;
   R__LOCKGUARD(gROOTMutex);
   if (TSeqCollection *list = gROOT->GetListOfMessageHandlers())
      for (TObject *handler : kept.handlers)
         list->Add(handler);
   kept.handlers.clear();
}

RunCounts run_in_tasks(const char *filename, const TrackRows &rows, Long64_t entries, const HistogramSet &h,
                       TH1 &scratch)
{
   // Two ranges a thread: enough to even out ranges of unequal cost, few enough that opening
   // the file once per task stays small.
   const Long64_t tasks = std::min<Long64_t>(entries, 2 * ROOT::GetThreadPoolSize());
   // Histograms are made here, on the caller's thread; the tasks only fill them.
   std::vector<RangeResult> results(tasks);
   for (RangeResult &r : results) {
      r.nd_truth.reset(empty_copy(*h.ndaughter_truth));
      r.nd_reco.reset(empty_copy(*h.ndaughter_reco));
      r.scratch.reset(empty_copy(scratch));
   }
   print_progress_line();
   const MessageHandlersOff quiet;
   ROOT::TThreadExecutor pool;
   pool.Foreach(
      [&](unsigned int k) {
         analyse_range_alone(filename, rows, entries * k / tasks, entries * (k + 1) / tasks, results[k]);
      },
      ROOT::TSeqU(tasks));

   RunCounts counts;
   for (const RangeResult &r : results) {
      for (const auto &[level, text] : r.messages.kept)
         say_now(level, text.c_str());
      h.ndaughter_truth->Add(r.nd_truth.get());
      h.ndaughter_reco->Add(r.nd_reco.get());
      for (const EventFills &f : r.fills)
         apply_fills(f, h, counts);
   }
   return counts;
}

// Reads the first entries (at most kMaxEntries), each once. Under implicit multi-threading the
// framework's pool reads them; otherwise this thread does, on the tree that the setup bound.
RunCounts run_event_loop(TTree &tree, const char *filename, const EventBuffers &b, const TrackRows &rows,
                         const HistogramSet &h)
{
   const Long64_t entries = std::min(tree.GetEntries(), kMaxEntries);
   if (tree.GetEntries() > kMaxEntries)
      Info("vostrel", "the first %lld of %lld entries are analysed", kMaxEntries, tree.GetEntries());
   // binned as the daughter counts it stands in for
   const HistogramBooking &counts_of = kHistogramBookings[kNdaughterTruth];
   TH1F scratch("vostrel_scratch", "", counts_of.nx, counts_of.xlow, counts_of.xhigh);
   scratch.SetDirectory(nullptr);
   if (entries == 0) {
      print_progress_line();
      return {};
   }
   if (ROOT::IsImplicitMTEnabled() && ROOT::GetThreadPoolSize() > 1 && entries > 1)
      return run_in_tasks(filename, rows, entries, h, scratch);

   RunCounts counts;
   Messages now;
   const DaughterCounts nd{h.ndaughter_truth, h.ndaughter_reco, &scratch};
   std::string lost;
   RecordBranches branches = record_branches(tree);
   analyse_range(tree, branches, b, rows, 0, entries, nd, now, true, lost, [&](Fate fate, const EventFills &f) {
      if (fate == Fate::kAnalysed)
         apply_fills(f, h, counts);
   });
   if (!lost.empty())
      Error("vostrel", "%s: %s; the entries from it to %lld are not analysed", filename, lost.c_str(), entries - 1);
   return counts;
}

void print_summary(const RunCounts &counts)
{
   std::cout << summary_line(counts.truth_e, counts.reco_e) << std::endl;
}

} // namespace vostrel_impl

#endif
