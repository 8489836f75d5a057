// Compact copies of event files (see slim.h). A chunk's entries are copied as the analysis reads
// them, into a part file of the chunk's own; the command joins a file's parts once all are in.
#ifndef VOSTREL_SLIM_C
#define VOSTREL_SLIM_C
#include "slim.h"
#include "chunk.C" // a copy is written as a chunk is analysed
#include "event_record.h"
#include "output_file.C"

#include <TDirectory.h>
#include <TFile.h>
#include <TLeafI.h>
#include <TNamed.h>
#include <TObjArray.h>
#include <TString.h>
#include <TTree.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vostrel_impl {

// What the copy's tree is filled from: counts, the first `count` rows of each array, and the
// daughters lists (the record's pointers point at the two lists here).
struct SlimRecord {
   std::unique_ptr<EventBuffers> buffers = std::make_unique<EventBuffers>();
   std::vector<std::vector<int>> truth_lists, reco_lists;
};

void add_slim_collection(TTree &tree, const char *prefix, int *count, int *pdg, int *mother, float (*xyzt)[4],
                         float (*momentum)[4], std::vector<std::vector<int>> **lists)
{
   const TString n = TString::Format("%s_Ntrack", prefix);
   tree.Branch(n, count, n + "/I");
   tree.Branch(TString::Format("%s_pdg", prefix), pdg, TString::Format("%s_pdg[%s]/I", prefix, n.Data()));
   tree.Branch(TString::Format("%s_mother", prefix), mother, TString::Format("%s_mother[%s]/I", prefix, n.Data()));
   tree.Branch(TString::Format("%s_startXYZT", prefix), xyzt,
               TString::Format("%s_startXYZT[%s][4]/F", prefix, n.Data()));
   tree.Branch(TString::Format("%s_startMomentum", prefix), momentum,
               TString::Format("%s_startMomentum[%s][4]/F", prefix, n.Data()));
   tree.Branch(TString::Format("%s_daughters", prefix), lists);
}

// The copy's tree, in the current directory, with its branches bound to `rec`.
TTree *make_slim_tree(SlimRecord &rec, const char *title)
{
   EventBuffers &b = *rec.buffers;
   b.truth_daughters = &rec.truth_lists;
   b.reco_daughters = &rec.reco_lists;
   auto *tree = new TTree(kEventTree, title);
   add_slim_collection(*tree, "truth", &b.truth_Ntrack, b.truth_pdg, b.truth_mother, b.truth_startXYZT,
                       b.truth_startMomentum, &b.truth_daughters);
   add_slim_collection(*tree, "reco", &b.reco_Ntrack, b.reco_pdg, b.reco_mother, b.reco_startXYZT,
                       b.reco_startMomentum, &b.reco_daughters);
   return tree;
}

// Copies a collection as read: its count (a negative one, which the analysis takes as no tracks,
// as 0: the writer takes counts as lengths) and that many rows, or nothing at all.
void copy_collection(const TrackCollection &from, bool whole, int &count, int *pdg, int *mother, float (*xyzt)[4],
                     float (*momentum)[4], std::vector<std::vector<int>> &lists)
{
   count = whole ? std::max(from.count, 0) : 0;
   std::copy_n(from.pdg, count, pdg);
   std::copy_n(from.mother, count, mother);
   std::copy_n(&from.startXYZT[0][0], 4 * count, &xyzt[0][0]);
   std::copy_n(&from.startMomentum[0][0], 4 * count, &momentum[0][0]);
   if (whole && from.daughters)
      lists = *from.daughters;
   else
      lists.clear();
}

// Fills `rec` with one entry as the analysis read it; gives how the copy differs from the input,
// or an empty text. A skipped entry becomes an empty event, which adds nothing either way. The
// reco arrays of an event outside the box are read here: the analysis never needed them.
std::string take_entry(SlimRecord &rec, OwnHandle &in, Long64_t entry,
                       Fate fate, const EventFills &fills, const Messages &messages)
{
   const EventBuffers &b = *in.buffers;
   EventBuffers &out = *rec.buffers;
   std::string note;
   const bool analysed = fate == Fate::kAnalysed;
   bool reco = analysed;
   if (!analysed) {
      const int row = skip_row(fate);
      note = std::string(cut_label(row)) + "; " + (messages.kept.empty() ? "" : messages.kept.back().second);
   } else if (std::string why; !fills.in_box && !read_branches(in.branches.in_box, entry, why)) {
      if (transport_lost(*in.tree, entry, in.lost))
         return {}; // the chunk fails: what is written of it no longer matters
      reco = false;
      note = "written with no reco tracks: its reco collection did not read (an event outside the box, analysed "
             "without it)" + why;
   }
   for (const auto &[count, name] : {std::pair{b.truth_Ntrack, "truth_Ntrack"}, std::pair{b.reco_Ntrack, "reco_Ntrack"}})
      if (analysed && count < 0)
         note += std::string(note.empty() ? "" : "; ") + name + " is " + std::to_string(count) +
                 ", written as 0 (no tracks, as the analysis takes it)";
   copy_collection(truth_tracks(b), analysed, out.truth_Ntrack, out.truth_pdg, out.truth_mother, out.truth_startXYZT,
                   out.truth_startMomentum, rec.truth_lists);
   copy_collection(reco_tracks(b), reco, out.reco_Ntrack, out.reco_pdg, out.reco_mother, out.reco_startXYZT,
                   out.reco_startMomentum, rec.reco_lists);
   return note;
}

// The notes of a copy: one TNamed per entry written otherwise than read, named by the entry.
void add_note(TObjArray &notes, Long64_t entry, const std::string &why)
{
   notes.Add(new TNamed(std::to_string(entry).c_str(), why.c_str()));
}

// Closes a file written here; gives what went wrong, naming it, or an empty text.
std::string close_written(std::unique_ptr<TFile> &file, const char *path)
{
   file->Close();
   const bool failed = file->TestBit(TFile::kWriteError);
   file.reset();
   return failed ? Form("%s: the file could not be written (a full disk?)", path) : "";
}

void slim_chunk(ChunkReader &reader, const char *filename, Long64_t first, Long64_t last, const char *part,
                int compression, ChunkResult &r)
{
   const TDirectory::TContext restore;
   std::unique_ptr<TFile> file;
   SlimRecord rec;
   TTree *tree = nullptr;
   TObjArray notes;
   notes.SetOwner(true);
   std::string error;
   analyse_chunk_with(reader, filename, first, last, r,
                      [&](OwnHandle &in, Long64_t entry, Fate fate, const EventFills &fills,
                          const Messages &messages) {
                         if (!error.empty())
                            return;
                         if (!file) { // the part is made once the input has opened and passed its checks
                            file.reset(create_output_file(part, compression));
                            if (!file || file->IsZombie()) {
                               error = Form("%s: the file cannot be created", part);
                               return;
                            }
                            file->mkdir(kEventDirectory)->cd();
                            tree = make_slim_tree(rec, in.tree->GetTitle());
                            tree->SetAutoFlush(last - first); // one cluster
                         }
                         const std::string note = take_entry(rec, in, entry, fate, fills, messages);
                         if (!note.empty())
                            add_note(notes, entry, note);
                         if (tree->Fill() < 0)
                            error = Form("%s: entry %lld could not be written", part, entry);
                      });
   if (file && error.empty()) {
      file->cd(kEventDirectory);
      tree->FlushBaskets(false); // the auto-flush at its last entry made the cluster
      tree->Write();
      file->cd();
      notes.Write(kCopyNotes, TObject::kSingleKey);
   }
   if (file) {
      const std::string closed = close_written(file, part);
      if (error.empty())
         error = closed;
   }
   if (r.failure.empty())
      r.slim_error = error;
}

void slim_chunk(const char *filename, Long64_t first, Long64_t last, const char *part, int compression,
                ChunkResult &r)
{
   ChunkReader reader;
   slim_chunk(reader, filename, first, last, part, compression, r);
}

// The count leaf's recorded maximum over the parts: the reader takes it as the arrays' rows.
void raise_maximum(TTree &to, const TTree &from, const char *leaf)
{
   auto *mine = dynamic_cast<TLeafI *>(to.GetLeaf(leaf));
   const TLeaf *theirs = const_cast<TTree &>(from).GetLeaf(leaf);
   if (mine && theirs)
      mine->SetMaximum(std::max(mine->GetMaximum(), theirs->GetMaximum()));
}

std::string join_slim_parts(const std::vector<std::string> &parts, const char *path, const char *source,
                            Long64_t entries, int compression, const std::vector<Long64_t> &inherited_entries,
                            const std::vector<std::string> &inherited)
{
   const TDirectory::TContext restore;
   std::unique_ptr<TFile> out(create_output_file(path, compression));
   if (!out || out->IsZombie())
      return Form("%s: the file cannot be created", path);
   TDirectory *dir = out->mkdir(kEventDirectory);
   SlimRecord rec;
   TTree *tree = nullptr;
   TObjArray notes;
   notes.SetOwner(true);
   for (std::size_t k = 0; k < inherited_entries.size() && k < inherited.size(); ++k)
      add_note(notes, inherited_entries[k], inherited[k]);
   std::string error;
   for (const std::string &name : parts) {
      std::unique_ptr<TFile> in(TFile::Open(name.c_str(), "read"));
      auto *from = in && !in->IsZombie() ? in->Get<TTree>(kEventTreePath) : nullptr;
      if (!from) {
         error = Form("%s: its part %s cannot be read", path, name.c_str());
         break;
      }
      dir->cd();
      if (!tree)
         tree = make_slim_tree(rec, from->GetTitle());
      // Baskets copied as written: no decompression, the clusters kept.
      const Long64_t before = tree->GetEntries();
      if (tree->CopyEntries(from, -1, "fast") < 0 || tree->GetEntries() != before + from->GetEntries()) {
         error = Form("%s: the entries of its part %s could not be copied", path, name.c_str());
         break;
      }
      for (const char *leaf : {"truth_Ntrack", "reco_Ntrack"})
         raise_maximum(*tree, *from, leaf);
      if (std::unique_ptr<TObjArray> kept{in->Get<TObjArray>(kCopyNotes)}) {
         kept->SetOwner(true);
         for (TObject *note : *kept)
            notes.Add(note->Clone());
      }
   }
   if (error.empty() && !tree && parts.empty()) { // an input without entries: a copy without entries
      dir->cd();
      tree = make_slim_tree(rec, kEventTree);
   }
   if (error.empty() && (!tree || tree->GetEntries() != entries))
      error = Form("%s: its parts hold %lld entries, the input %s %lld", path, tree ? tree->GetEntries() : 0LL,
                   source, entries);
   if (error.empty()) {
      dir->cd();
      tree->Write();
      out->cd();
      TNamed(kCopySource, source).Write();
      notes.Write(kCopyNotes, TObject::kSingleKey);
   }
   const std::string closed = close_written(out, path);
   return error.empty() ? closed : error;
}

} // namespace vostrel_impl

#endif
