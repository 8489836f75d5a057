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
#include "checked_reads.C" // an entry's bytes checked before the framework reads them
#include "file_handles.C" // a task's own handle on the file
#include "message_handlers.C"
#include "messages.C"

#include <ROOT/TSeq.hxx>
#include <ROOT/TThreadExecutor.hxx>
#include <TBranch.h>
#include <TDirectory.h>
#include <TError.h>
#include <TFile.h>
#include <TH1F.h>
#include <TH2F.h>
#include <TMath.h>
#include <TROOT.h>
#include <TString.h>
#include <TTree.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace vostrel_impl {

// At most this many entries, from the first, are analysed per run.
constexpr Long64_t kMaxEntries = 1000;

struct RunCounts {
   int truth_e = 0; // events in the box with a truth electron of positive energy
   int reco_e = 0;  // events in the box with a reco electron of positive energy
};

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

// The tracks of one range of entries counted into a daughters histogram by their number of
// daughters, and added to its bins once the range is read: a number of daughters is a whole
// number, so each bin's content and the statistics (sums of whole numbers, exact in any order)
// come out as a fill per track would make them, without a bin search per track. Numbers beyond
// the histogram's bins are filled as they come.
struct DaughterTally {
   TH1 *histogram;
   std::vector<Int_t> bins;      // the bin of each number of daughters, from 0, while within the axis
   std::vector<Long64_t> tracks; // by number of daughters, not yet added
};

DaughterTally daughter_tally(TH1 &h)
{
   DaughterTally t{&h, {}, {}};
   TAxis &axis = *h.GetXaxis();
   for (Int_t bin; (bin = axis.FindBin(static_cast<double>(t.bins.size()))) >= 1 && bin <= axis.GetNbins();)
      t.bins.push_back(bin);
   t.tracks.assign(t.bins.size(), 0);
   return t;
}

// Every track of a collection whose lists cover its tracks (lists_cover).
void tally_daughters(const TrackCollection &tracks, DaughterTally &t)
{
   for (int n = 0; n < tracks.count; ++n) {
      const std::size_t daughters = (*tracks.daughters)[n].size();
      if (daughters < t.tracks.size())
         ++t.tracks[daughters];
      else
         t.histogram->Fill(static_cast<double>(daughters));
   }
}

// What TH1::Fill adds per track, a number of daughters at a time.
void add_tally(DaughterTally &t)
{
   TH1 &h = *t.histogram;
   Double_t stats[TH1::kNstat] = {};
   h.GetStats(stats);
   Long64_t added = 0;
   for (std::size_t d = 0; d < t.tracks.size(); ++d) {
      const double n = static_cast<double>(t.tracks[d]), x = static_cast<double>(d);
      if (n == 0)
         continue;
      h.AddBinContent(t.bins[d], n);
      if (h.GetSumw2N())
         h.GetSumw2()->fArray[t.bins[d]] += n;
      stats[0] += n; // the weights, their squares, and the sums of x and x squared
      stats[1] += n;
      stats[2] += n * x;
      stats[3] += n * x * x;
      added += t.tracks[d];
      t.tracks[d] = 0;
   }
   if (!added)
      return;
   h.PutStats(stats);
   h.SetEntries(h.GetEntries() + static_cast<double>(added));
}

// Where the scans of one range of entries put the daughter counts.
struct DaughterCounts {
   DaughterTally truth;
   DaughterTally reco;
};

DaughterCounts daughter_counts(TH1 &truth, TH1 &reco)
{
   return {daughter_tally(truth), daughter_tally(reco)};
}

// The counts of the range into their histograms.
void add_daughter_counts(DaughterCounts &nd)
{
   add_tally(nd.truth);
   add_tally(nd.reco);
}

// An entry counts whole or not at all: everything that can make it skipped (the reco read, the
// reco daughters) is settled before the first fill. The truth electron's vertex tells whether
// the event needs its reco collection.
Fate analyse_event(const EventBuffers &b, RecordBranches &branches, Long64_t entry, DaughterCounts &nd,
                   Messages &messages, EventFills &fills, TTree &tree, std::string &lost)
{
   const SelectedElectron truth = primary_e(truth_tracks(b));
   // No truth electron leaves the vertex at 0, which is outside the box.
   fills.in_box = fv_shwr_vtx(truth.vertex);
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
   tally_daughters(truth_tracks(b), nd.truth);
   if (!fills.in_box)
      return Fate::kAnalysed;
   tally_daughters(reco_tracks(b), nd.reco);
   const SelectedElectron reco = primary_e(reco_tracks(b));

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
                   Long64_t first, Long64_t last, DaughterCounts &nd, Messages &messages, bool progress,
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
   std::unique_ptr<TH1> nd_truth, nd_reco;
   std::vector<EventFills> fills;
   Messages messages{true, {}};
};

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
   DaughterCounts nd = daughter_counts(*r.nd_truth, *r.nd_reco);
   analyse_range(*h.tree, h.branches, *h.buffers, rows, first, last, nd, r.messages, false, h.lost,
                 [&r](Fate fate, const EventFills &f) {
                    if (fate == Fate::kAnalysed)
                       r.fills.push_back(f);
                 });
   add_daughter_counts(nd);
   if (!h.lost.empty())
      say(r.messages, kError, "%s: %s; the entries from it to %lld are not analysed", filename, h.lost.c_str(),
          last - 1);
}

RunCounts run_in_tasks(const char *filename, const TrackRows &rows, Long64_t entries, const HistogramSet &h)
{
   // Two ranges a thread: enough to even out ranges of unequal cost, few enough that opening
   // the file once per task stays small.
   const Long64_t tasks = std::min<Long64_t>(entries, 2 * ROOT::GetThreadPoolSize());
   // Histograms are made here, on the caller's thread; the tasks only fill them.
   std::vector<RangeResult> results(tasks);
   for (RangeResult &r : results) {
      r.nd_truth.reset(empty_copy(*h.ndaughter_truth));
      r.nd_reco.reset(empty_copy(*h.ndaughter_reco));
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
   if (entries == 0) {
      print_progress_line();
      return {};
   }
   if (ROOT::IsImplicitMTEnabled() && ROOT::GetThreadPoolSize() > 1 && entries > 1)
      return run_in_tasks(filename, rows, entries, h);

   RunCounts counts;
   Messages now;
   DaughterCounts nd = daughter_counts(*h.ndaughter_truth, *h.ndaughter_reco);
   std::string lost;
   RecordBranches branches = record_branches(tree);
   analyse_range(tree, branches, b, rows, 0, entries, nd, now, true, lost, [&](Fate fate, const EventFills &f) {
      if (fate == Fate::kAnalysed)
         apply_fills(f, h, counts);
   });
   add_daughter_counts(nd);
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
