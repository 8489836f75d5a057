// Event loop and run summary.
//
// Each analysed entry yields its daughter counts (filled by the scans) and a record of the other
// fills, which are made in entry order on the caller's thread. When the caller has enabled the
// framework's implicit multi-threading, the entries are split into ranges that the framework's
// thread pool reads and analyses side by side, each task with its own handle on the file; the
// daughter counts (whole numbers, summed exactly) are merged and the other fills replayed in
// entry order, so every bin and every statistic equals that of a run on one thread.
#include "event_record.h"

#include <ROOT/TSeq.hxx>
#include <ROOT/TThreadExecutor.hxx>
#include <TBranch.h>
#include <TDirectory.h>
#include <TError.h>
#include <TFile.h>
#include <TH1F.h>
#include <TH2F.h>
#include <TROOT.h>
#include <TString.h>
#include <TTree.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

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

// What became of one entry: analysed, or skipped for one of these reasons (the cut flow's rows).
enum class Fate { kAnalysed, kUnreadable, kBeyondArrays, kShortTruthLists, kRecoUnreadable, kShortRecoLists };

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
struct RecordBranches {
   std::vector<TBranch *> every_event;
   std::vector<TBranch *> in_box;
};

RecordBranches record_branches(TTree &tree)
{
   RecordBranches r;
   for (const char *prefix : {"truth", "reco"})
      for (const BranchLayout &want : kCollectionLayout) {
         TBranch *branch = tree.GetBranch(TString::Format("%s_%s", prefix, want.quantity));
         const bool every_event = std::strcmp(prefix, "truth") == 0 || want.shape == BranchShape::kCount;
         (every_event ? r.every_event : r.in_box).push_back(branch);
      }
   return r;
}

// False when any branch failed to read: the buffers are then part old, part new. (An empty
// variable-length entry reads 0 bytes; every branch holds every entry, as the setup checked.)
bool read_branches(const std::vector<TBranch *> &branches, Long64_t entry)
{
   for (TBranch *branch : branches)
      if (branch->GetEntry(entry) < 0)
         return false;
   return true;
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
   bool gate_open = false;     // the pair was handed to match_e
   bool matched = false;
   double truth_e = 0, reco_e = 0, theta = 0, deviation = 0;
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
Fate analyse_event(const EventBuffers &b, const RecordBranches &branches, Long64_t entry, const DaughterCounts &nd,
                   Messages &messages, EventFills &fills)
{
   // No truth electron leaves the vertex at 0, which is outside the box.
   fills.in_box = fv_shwr_vtx(scan_primary_e(truth_tracks(b), *nd.scratch).vertex);
   if (fills.in_box) {
      if (!read_branches(branches.in_box, entry)) {
         say(messages, kError, "entry %lld: the reco collection could not be read; entry skipped", entry);
         return Fate::kRecoUnreadable;
      }
      if (!lists_cover(reco_tracks(b), "reco", entry, messages))
         return Fate::kShortRecoLists;
   }
   const SelectedElectron truth = scan_primary_e(truth_tracks(b), *nd.truth);
   if (!fills.in_box)
      return Fate::kAnalysed;
   const SelectedElectron reco = scan_primary_e(reco_tracks(b), *nd.reco);

   fills.truth_counted = truth.energy > 0;
   fills.reco_counted = reco.energy > 0;
   fills.truth_e = truth.momentum.E();
   fills.reco_e = reco.momentum.E();
   // Only a counted truth electron can be matched, so that the matched spectrum stays a subset
   // of the spectrum of all (a NaN truth energy would otherwise pass with no total to divide).
   // A NaN reco energy is a float not equal to 0 and opens the gate.
   fills.gate_open = truth.energy > 0 && reco.energy != 0;
   if (!fills.gate_open)
      return Fate::kAnalysed;
   fills.matched = match_e(reco.vertex, truth.vertex, reco.momentum, truth.momentum);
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
// full-statistics run).
template <typename Tally>
void analyse_range(TTree &tree, const EventBuffers &b, const TrackRows &rows, Long64_t first, Long64_t last,
                   const DaughterCounts &nd, Messages &messages, bool progress, Tally &&tally)
{
   const RecordBranches branches = record_branches(tree);
   for (Long64_t entry = first; entry < last; ++entry) {
      tree.LoadTree(entry);
      const bool whole = read_branches(branches.every_event, entry);
      if (progress && entry == 0)
         print_progress_line();
      EventFills fills;
      Fate fate = Fate::kAnalysed;
      if (!whole) {
         say(messages, kError, "entry %lld could not be read; skipped", entry);
         fate = Fate::kUnreadable;
      } else if (!(count_fits(b.truth_Ntrack, rows.truth, "truth_Ntrack", entry, messages) &&
                   count_fits(b.reco_Ntrack, rows.reco, "reco_Ntrack", entry, messages)))
         fate = Fate::kBeyondArrays;
      else if (!lists_cover(truth_tracks(b), "truth", entry, messages))
         fate = Fate::kShortTruthLists;
      else
         fate = analyse_event(b, branches, entry, nd, messages, fills);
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
   ~OwnHandle()
   {
      if (tree)
         tree->ResetBranchAddresses();
   }
};

// Opens `filename` for entries up to `last`; gives an empty text, or why the file cannot be read.
std::string open_own_handle(const char *filename, Long64_t last, OwnHandle &h)
{
   h.buffers = std::make_unique<EventBuffers>();
   h.buffers->truth_daughters = nullptr;
   h.buffers->reco_daughters = nullptr;
   h.file.reset(TFile::Open(filename, "read"));
   if (!h.file || h.file->IsZombie())
      return "the file cannot be opened";
   auto *tree = h.file->Get<TTree>("qorselection/T_PFDump");
   if (!tree)
      return "no tree \"qorselection/T_PFDump\"";
   if (tree->GetEntries() < last)
      return Form("the tree holds %lld entries, fewer than %lld", tree->GetEntries(), last);
   if (!check_layout(*tree, filename, h.rows))
      return "the layout does not fit the event record";
   h.tree = tree;
   if (!bind_event_buffers(*tree, *h.buffers, false))
      return "the branches cannot be bound";
   return {};
}

void analyse_range_alone(const char *filename, const TrackRows &rows, Long64_t first, Long64_t last,
                         RangeResult &r)
{
   // The caller's thread runs tasks too: its current directory (the input file, where the
   // display's objects go) must come back when this task's file is closed.
   const TDirectory::TContext restore;
   OwnHandle h;
   // The file is opened anew: it must still be the one that the setup checked.
   if (!open_own_handle(filename, last, h).empty() || h.rows.truth != rows.truth || h.rows.reco != rows.reco) {
      for (Long64_t entry = first; entry < last; ++entry)
         say(r.messages, kError, "entry %lld could not be read; skipped", entry);
      return;
   }
   const DaughterCounts nd{r.nd_truth.get(), r.nd_reco.get(), r.scratch.get()};
   analyse_range(*h.tree, *h.buffers, rows, first, last, nd, r.messages, false, [&r](Fate fate, const EventFills &f) {
      if (fate == Fate::kAnalysed)
         r.fills.push_back(f);
   });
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
   TH1F scratch("vostrel_scratch", "", 100, -0.5, 99.5);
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
   analyse_range(tree, b, rows, 0, entries, nd, now, true, [&](Fate fate, const EventFills &f) {
      if (fate == Fate::kAnalysed)
         apply_fills(f, h, counts);
   });
   return counts;
}

void print_summary(const RunCounts &counts)
{
   std::cout << "truth e: " << counts.truth_e << "; reco e: " << counts.reco_e << std::endl;
}
