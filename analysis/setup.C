// Run setup: open the input, check its layout, bind the event record, book the histograms.
#include "event_record.h"

#include <TBranch.h>
#include <TDirectory.h>
#include <TError.h>
#include <TFile.h>
#include <TH1F.h>
#include <TH2F.h>
#include <TLeaf.h>
#include <TMath.h>
#include <TObjArray.h>
#include <TString.h>
#include <TTree.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>

// The object `name` in `where` as a T; null after an error naming what stands there instead.
template <typename T>
T *fetch(TDirectory &where, const char *name, const char *path, const char *kind, const char *filename)
{
   TObject *object = where.Get(name);
   auto *wanted = dynamic_cast<T *>(object);
   if (!object)
      Error("vostrel", "%s: no %s \"%s\"", filename, kind, path);
   else if (!wanted)
      Error("vostrel", "%s: \"%s\" is a %s, not a %s", filename, path, object->ClassName(), kind);
   return wanted;
}

// Opens the input and fetches "qorselection/T_PFDump"; on any failure reports it and gives null.
// The file stays open with the framework: the tree and the histograms live in it.
TTree *open_event_tree(const char *filename)
{
   if (!filename) {
      Error("vostrel", "no input file name given (null pointer)");
      return nullptr;
   }
   TFile *file = TFile::Open(filename, "read", "", 101, 0);
   if (!file || file->IsZombie()) {
      Error("vostrel", "cannot open input file \"%s\"", filename);
      return nullptr;
   }
   auto *dir = fetch<TDirectory>(*file, "qorselection", "qorselection", "directory", filename);
   return dir ? fetch<TTree>(*dir, "T_PFDump", "qorselection/T_PFDump", "tree", filename) : nullptr;
}

// Tracks per entry that the arrays of each collection hold for sure: an entry with a larger
// count is not analysed.
struct TrackRows {
   int truth;
   int reco;
};

enum class BranchShape { kCount, kColumn, kRows4, kDaughters };

struct BranchLayout {
   const char *quantity;
   BranchShape shape;
   const char *type; // leaf type, or class of the daughters branch
};

// What one collection's six branches must hold so that a read fits the event record.
constexpr BranchLayout kCollectionLayout[] = {
   {"Ntrack", BranchShape::kCount, "Int_t"},       {"pdg", BranchShape::kColumn, "Int_t"},
   {"mother", BranchShape::kColumn, "Int_t"},      {"startXYZT", BranchShape::kRows4, "Float_t"},
   {"startMomentum", BranchShape::kRows4, "Float_t"}, {"daughters", BranchShape::kDaughters, "vector<vector<int> >"},
};

// Rows one leaf branch can fill, or -1 after reporting why its leaf does not fit the buffer.
// The typed binding checks no array extents, so this is what keeps reads inside the buffers.
int leaf_rows(TBranch &branch, const BranchLayout &want, const char *prefix, const char *filename)
{
   TObjArray *leaves = branch.GetListOfLeaves();
   auto *leaf = leaves->GetEntriesFast() == 1 ? dynamic_cast<TLeaf *>(leaves->At(0)) : nullptr;
   const int width = want.shape == BranchShape::kRows4 ? 4 : 1;
   const char *expected = want.shape == BranchShape::kCount ? "" : want.shape == BranchShape::kColumn ? "[30000]" : "[30000][4]";
   auto refuse = [&](const char *why) {
      Error("vostrel", "%s: branch \"%s\" holds %s %s, expected %s%s (%s)", filename, branch.GetName(),
            leaf ? leaf->GetTypeName() : "several leaves", leaf ? leaf->GetTitle() : "", want.type, expected, why);
      return -1;
   };
   if (!leaf || TString(leaf->GetTypeName()) != want.type)
      return refuse("wrong type");

   TLeaf *counter = leaf->GetLeafCount();
   if (want.shape == BranchShape::kCount)
      return counter || leaf->GetLenStatic() != 1 ? refuse("not a single number") : kTrackCapacity;
   if (counter) {
      // Variable length: the framework reads count rows, bounded by the largest count written.
      if (leaf->GetLenStatic() != width)
         return refuse("wrong row length");
      if (TString(counter->GetName()) != TString::Format("%s_Ntrack", prefix))
         return refuse("counted by another leaf than the track count");
      if (counter->GetMaximum() > kTrackCapacity)
         return refuse(TString::Format("its count reaches %d, beyond the capacity", counter->GetMaximum()).Data());
      return kTrackCapacity;
   }
   // Fixed extent: the first dimension in the leaf title is the number of rows.
   const char *dims = std::strchr(leaf->GetTitle(), '[');
   const long rows = dims ? std::strtol(dims + 1, nullptr, 10) : 0;
   if (rows <= 0 || rows * width != leaf->GetLenStatic())
      return refuse("wrong shape");
   if (rows > kTrackCapacity)
      return refuse("more rows than the capacity");
   return static_cast<int>(rows);
}

// Checks one collection's branches; gives the rows its arrays hold, or -1 after an error.
int collection_rows(TTree &tree, const char *prefix, const char *filename)
{
   int rows = kTrackCapacity;
   for (const BranchLayout &want : kCollectionLayout) {
      const TString name = TString::Format("%s_%s", prefix, want.quantity);
      TBranch *branch = tree.GetBranch(name);
      if (!branch) {
         Error("vostrel", "%s: tree \"T_PFDump\" has no branch \"%s\"", filename, name.Data());
         return -1;
      }
      // A branch short of entries would leave the previous entry in its buffer.
      if (branch->GetEntries() != tree.GetEntries()) {
         Error("vostrel", "%s: branch \"%s\" holds %lld entries, the tree %lld", filename, name.Data(),
               branch->GetEntries(), tree.GetEntries());
         return -1;
      }
      if (want.shape == BranchShape::kDaughters) {
         if (TString(branch->GetClassName()).ReplaceAll(" ", "") != "vector<vector<int>>") {
            Error("vostrel", "%s: branch \"%s\" holds %s, expected %s", filename, name.Data(),
                  *branch->GetClassName() ? branch->GetClassName() : "plain leaves", want.type);
            return -1;
         }
         continue;
      }
      const int fit = leaf_rows(*branch, want, prefix, filename);
      if (fit < 0)
         return -1;
      rows = std::min(rows, fit);
   }
   return rows;
}

bool check_layout(TTree &tree, const char *filename, TrackRows &rows)
{
   rows.truth = collection_rows(tree, "truth", filename);
   rows.reco = rows.truth < 0 ? -1 : collection_rows(tree, "reco", filename);
   return rows.truth >= 0 && rows.reco >= 0;
}

// Typed binding: the framework takes the buffer's class and data type from the address.
template <typename T>
bool bind(TTree &tree, const char *branch, T *address)
{
   const Int_t status = tree.SetBranchAddress(branch, address);
   if (status < TTree::kMatch) {
      Error("vostrel", "cannot bind branch \"%s\" (status %d)", branch, status);
      return false;
   }
   return true;
}

void print_pointer_line(const std::vector<std::vector<int>> *daughters)
{
   std::cout << daughters << std::endl;
}

// Binds the twelve branches in record order, the daughters in pointer form: finding a null
// pointer, the framework supplies the vector. The two lines show that pointer before and after.
bool bind_event_buffers(TTree &tree, EventBuffers &b)
{
   if (!(bind(tree, "truth_Ntrack", &b.truth_Ntrack) && bind(tree, "truth_pdg", &b.truth_pdg) &&
         bind(tree, "truth_mother", &b.truth_mother) && bind(tree, "truth_startXYZT", &b.truth_startXYZT) &&
         bind(tree, "truth_startMomentum", &b.truth_startMomentum)))
      return false;
   print_pointer_line(b.truth_daughters);
   if (!bind(tree, "truth_daughters", &b.truth_daughters))
      return false;
   print_pointer_line(b.truth_daughters);
   return bind(tree, "reco_Ntrack", &b.reco_Ntrack) && bind(tree, "reco_pdg", &b.reco_pdg) &&
          bind(tree, "reco_mother", &b.reco_mother) && bind(tree, "reco_startXYZT", &b.reco_startXYZT) &&
          bind(tree, "reco_startMomentum", &b.reco_startMomentum) &&
          bind(tree, "reco_daughters", &b.reco_daughters);
}

// Booked in the current directory (the input file, after the open); titles equal the names.
HistogramSet book_histograms()
{
   const double pi = TMath::Pi();
   return {
      new TH1F("h_ndaughter_truth", "h_ndaughter_truth", 100, -0.5, 99.5),
      new TH1F("h_ndaughter_reco", "h_ndaughter_reco", 100, -0.5, 99.5),
      new TH1F("h_reco_m_truth", "h_reco_m_truth", 200, -3, 3),
      new TH2F("h_reco_v_truth", "h_reco_v_truth", 200, 0, 4, 200, 0, 4),
      new TH1F("h_truth_e_all", "h_truth_e_all", 200, 0, 4),
      new TH1F("h_truth_e_match", "h_truth_e_match", 200, 0, 4),
      new TH2F("h_dtheta_theta", "h_dtheta_theta", 100, 0, pi, 100, -pi, pi),
   };
}
