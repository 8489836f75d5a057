// Event loop and run summary.
#include "event_record.h"

#include <TBranch.h>
#include <TError.h>
#include <TH1F.h>
#include <TH2F.h>
#include <TString.h>
#include <TTree.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <vector>

// At most this many entries, from the first, are analysed per run.
constexpr Long64_t kMaxEntries = 1000;

struct RunCounts {
   int truth_e = 0; // events in the box with a truth electron of positive energy
   int reco_e = 0;  // events in the box with a reco electron of positive energy
};

// False when a collection's count is more than its arrays hold: the entry must not be scanned.
// A negative count is harmless (the scan sees no tracks) but worth a word.
bool count_fits(int count, int rows, const char *branch, Long64_t entry)
{
   if (count > rows) {
      Warning("vostrel", "entry %lld: %s is %d, more than the %d tracks its arrays hold; entry skipped", entry, branch,
              count, rows);
      return false;
   }
   if (count < 0)
      Warning("vostrel", "entry %lld: %s is %d; taken as no tracks", entry, branch, count);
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
bool lists_cover(const TrackCollection &tracks, const char *collection, Long64_t entry)
{
   const std::size_t lists = tracks.daughters ? tracks.daughters->size() : 0;
   if (tracks.count <= 0 || static_cast<std::size_t>(tracks.count) <= lists)
      return true;
   Error("vostrel", "entry %lld: the %s collection has %d tracks but %zu daughters lists; entry skipped", entry,
         collection, tracks.count, lists);
   return false;
}

// An entry counts whole or not at all: everything that can make it skipped (the reco read, the
// reco daughters) is settled before the first fill. A first truth scan into a scratch histogram
// tells whether the event needs its reco collection; the scan is cheap next to the read.
void analyse_event(const EventBuffers &b, const RecordBranches &branches, Long64_t entry, const HistogramSet &h,
                   TH1 &scratch, RunCounts &counts)
{
   // No truth electron leaves the vertex at 0, which is outside the box.
   const bool in_box = fv_shwr_vtx(scan_primary_e(truth_tracks(b), scratch).vertex);
   if (in_box) {
      if (!read_branches(branches.in_box, entry)) {
         Error("vostrel", "entry %lld: the reco collection could not be read; entry skipped", entry);
         return;
      }
      if (!lists_cover(reco_tracks(b), "reco", entry))
         return;
   }
   const SelectedElectron truth = scan_primary_e(truth_tracks(b), *h.ndaughter_truth);
   if (!in_box)
      return;
   if (truth.energy > 0)
      ++counts.truth_e;

   const SelectedElectron reco = scan_primary_e(reco_tracks(b), *h.ndaughter_reco);
   if (reco.energy > 0)
      ++counts.reco_e;

   const double truth_e = truth.momentum.E();
   const double reco_e = reco.momentum.E();
   if (truth.energy > 0)
      h.truth_e_all->Fill(truth_e);

   // Only a counted truth electron can be matched, so that the matched spectrum stays a subset
   // of the spectrum of all (a NaN truth energy would otherwise pass with no total to divide).
   // A NaN reco energy is a float not equal to 0 and opens the gate.
   if (!(truth.energy > 0) || reco.energy == 0)
      return;
   if (!match_e(reco.vertex, truth.vertex, reco.momentum, truth.momentum))
      return;

   h.truth_e_match->Fill(truth_e);
   h.reco_m_truth->Fill(reco_e - truth_e);
   h.reco_v_truth->Fill(truth_e, reco_e);
   const double deviation = opening_angle(truth.momentum, reco.momentum);
   const double theta = theta_x(truth.momentum);
   h.dtheta_theta->Fill(theta, deviation);
}

void print_progress_line()
{
   std::cout << "processing: " << 0.0 << "%" << std::endl;
}

// Reads the first entries (at most kMaxEntries), each once, and analyses those that read whole
// and fit the buffers; any other entry is reported and adds nothing.
RunCounts run_event_loop(TTree &tree, const EventBuffers &b, const TrackRows &rows, const HistogramSet &h)
{
   RunCounts counts;
   const RecordBranches branches = record_branches(tree);
   const Long64_t entries = std::min(tree.GetEntries(), kMaxEntries);
   if (tree.GetEntries() > kMaxEntries)
      Info("vostrel", "the first %lld of %lld entries are analysed", kMaxEntries, tree.GetEntries());
   TH1F scratch("vostrel_scratch", "", 100, -0.5, 99.5);
   scratch.SetDirectory(nullptr);
   if (entries == 0)
      print_progress_line();
   for (Long64_t entry = 0; entry < entries; ++entry) {
      tree.LoadTree(entry);
      const bool whole = read_branches(branches.every_event, entry);
      if (entry == 0)
         print_progress_line();
      if (!whole) {
         Error("vostrel", "entry %lld could not be read; skipped", entry);
         continue;
      }
      if (!(count_fits(b.truth_Ntrack, rows.truth, "truth_Ntrack", entry) &&
            count_fits(b.reco_Ntrack, rows.reco, "reco_Ntrack", entry) && lists_cover(truth_tracks(b), "truth", entry)))
         continue;
      analyse_event(b, branches, entry, h, scratch, counts);
   }
   return counts;
}

void print_summary(const RunCounts &counts)
{
   std::cout << "truth e: " << counts.truth_e << "; reco e: " << counts.reco_e << std::endl;
}
