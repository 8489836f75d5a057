// Run setup: open the input, check its layout, bind the event record.
#ifndef VOSTREL_SETUP_C
#define VOSTREL_SETUP_C
#include "event_record.h"
#include "file_records.C" // the file's own records, checked before the framework parses them

#include <TBranch.h>
#include <TChain.h>
#include <TDirectory.h>
#include <TError.h>
#include <TFile.h>
#include <TKey.h>
#include <TLeaf.h>
#include <TObjArray.h>
#include <TString.h>
#include <TTree.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace vostrel_impl {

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

// Get gives the highest cycle of the tree; older cycles of another length (an autosave left
// behind, a tree written twice) are worth a word, since their entries are not analysed.
void report_other_cycles(TDirectory &dir, const TTree &tree, const char *filename)
{
   const TKey *read = dir.GetKey(kEventTree);
   TString others;
   for (TObject *object : *dir.GetListOfKeys()) {
      auto *key = static_cast<TKey *>(object);
      if (key == read || std::strcmp(key->GetName(), kEventTree) != 0 || std::strcmp(key->GetClassName(), "TTree"))
         continue;
      std::unique_ptr<TTree> old(key->ReadObject<TTree>());
      if (old && old->GetEntries() != tree.GetEntries())
         others += TString::Format(", cycle %d holds %lld", key->GetCycle(), old->GetEntries());
   }
   if (!others.IsNull())
      Warning("vostrel", "%s: reading cycle %d of \"%s\", %lld entries%s", filename, read ? read->GetCycle() : 0,
              kEventTreePath, tree.GetEntries(), others.Data());
}

// Opens the input and fetches the event tree; on any failure reports it and gives null.
// The file stays open with the framework: the tree and the histograms live in it.
TTree *open_event_tree(const char *filename)
{
   if (!filename) {
      Error("vostrel", "no input file name given (null pointer)");
      return nullptr;
   }
   if (const std::string why = header_unreadable(filename); !why.empty()) {
      Error("vostrel", "%s: cut short or damaged: %s", filename, why.c_str());
      return nullptr;
   }
   TFile *file = TFile::Open(filename, "read", "", 101, 0);
   if (!file || file->IsZombie()) {
      Error("vostrel", "cannot open input file \"%s\"", filename);
      return nullptr;
   }
   if (const std::string why = directory_unreadable(*file, kEventDirectory); !why.empty()) {
      Error("vostrel", "%s: cut short or damaged: %s", filename, why.c_str());
      return nullptr;
   }
   auto *dir = fetch<TDirectory>(*file, kEventDirectory, kEventDirectory, "directory", filename);
   TTree *tree = dir ? fetch<TTree>(*dir, kEventTree, kEventTreePath, "tree", filename) : nullptr;
   if (tree && tree->InheritsFrom(TChain::Class())) {
      Error("vostrel", "%s: \"%s\" is a TChain, a list of other files, not the events themselves; run "
                       "on the files it chains", filename, kEventTreePath);
      return nullptr;
   }
   if (tree)
      report_other_cycles(*dir, *tree, filename);
   return tree;
}

// Runs one step of the setup; an exception that the framework throws on a damaged file (a list
// sized from a corrupt length, ...) refuses the run with an error instead of ending the process.
template <typename Step>
bool setup_step(const char *filename, Step &&step)
{
   try {
      return step();
   } catch (const std::exception &e) {
      Error("vostrel", "%s: cannot be read (%s)", filename ? filename : "(null)", e.what());
      return false;
   }
}

// Tracks per entry that the arrays of each collection hold for sure: an entry with a larger
// count is not analysed.
struct TrackRows {
   int truth;
   int reco;
};

enum class BranchShape { kCount, kColumn, kRows4, kDaughters };

// Everything the framework uses to decide where and how much it writes when it reads a branch
// into the event record: the branch and leaf classes, the value type and size, and (checked
// against the shape) the static length, the count leaf and its maximum. A leaf's offset, added
// to the buffer address, must be 0 for all of them.
struct BranchLayout {
   const char *quantity;
   BranchShape shape;
   const char *branch_class;
   const char *leaf_class;
   const char *type;     // leaf type, or class of the daughters branch
   int value_size;       // bytes per value as the leaf stores them (0: an object)
};

// What one collection's six branches must hold so that a read fits the event record.
constexpr BranchLayout kCollectionLayout[] = {
   {"Ntrack", BranchShape::kCount, "TBranch", "TLeafI", "Int_t", 4},
   {"pdg", BranchShape::kColumn, "TBranch", "TLeafI", "Int_t", 4},
   {"mother", BranchShape::kColumn, "TBranch", "TLeafI", "Int_t", 4},
   {"startXYZT", BranchShape::kRows4, "TBranch", "TLeafF", "Float_t", 4},
   {"startMomentum", BranchShape::kRows4, "TBranch", "TLeafF", "Float_t", 4},
   {"daughters", BranchShape::kDaughters, "TBranchElement", "TLeafElement", "vector<vector<int> >", 0},
};

const char *expected_extent(BranchShape shape)
{
   static const std::string column = "[" + std::to_string(kTrackCapacity) + "]", rows4 = column + "[4]";
   return shape == BranchShape::kCount ? "" : shape == BranchShape::kColumn ? column.c_str() : rows4.c_str();
}

int refuse_leaf(const TBranch &branch, const TLeaf &leaf, const BranchLayout &want, const char *why,
                const char *filename)
{
   Error("vostrel", "%s: branch \"%s\" holds %s %s, expected %s%s (%s)", filename, branch.GetName(),
         leaf.GetTypeName(), leaf.GetTitle(), want.type, expected_extent(want.shape), why);
   return -1;
}

// The single leaf of a branch as the table wants it, or null after reporting what is wrong.
TLeaf *checked_leaf(TBranch &branch, const BranchLayout &want, const char *filename)
{
   TObjArray *leaves = branch.GetListOfLeaves();
   auto *leaf = leaves->GetEntriesFast() == 1 ? dynamic_cast<TLeaf *>(leaves->At(0)) : nullptr;
   if (leaf && want.shape != BranchShape::kDaughters && TString(leaf->GetTypeName()) != want.type) {
      refuse_leaf(branch, *leaf, want, "wrong type", filename);
      return nullptr;
   }
   TString why;
   if (std::strcmp(branch.ClassName(), want.branch_class) != 0 || branch.GetListOfBranches()->GetEntriesFast() != 0)
      why.Form("a %s with %d sub-branches, expected a plain %s", branch.ClassName(),
               branch.GetListOfBranches()->GetEntriesFast(), want.branch_class);
   else if (!leaf)
      why.Form("%d leaves, expected one", leaves->GetEntriesFast());
   else if (std::strcmp(leaf->ClassName(), want.leaf_class) != 0)
      why.Form("a leaf of class %s, expected %s", leaf->ClassName(), want.leaf_class);
   else if (leaf->GetOffset() != 0)
      why.Form("leaf offset %d, expected 0", leaf->GetOffset());
   else if (leaf->GetLenType() != want.value_size)
      why.Form("%d-byte values, expected %d", leaf->GetLenType(), want.value_size);
   if (why.IsNull())
      return leaf;
   Error("vostrel", "%s: branch \"%s\" has %s", filename, branch.GetName(), why.Data());
   return nullptr;
}

// Rows one leaf branch can fill, or -1 after reporting why its leaf does not fit the buffer.
// The typed binding checks no array extents, so this is what keeps reads inside the buffers.
int leaf_rows(const TBranch &branch, const TLeaf &leaf, const BranchLayout &want, const TLeaf &track_count,
              const char *filename)
{
   const int width = want.shape == BranchShape::kRows4 ? 4 : 1;
   auto refuse = [&](const char *why) { return refuse_leaf(branch, leaf, want, why, filename); };
   const TLeaf *counter = leaf.GetLeafCount();
   if (want.shape == BranchShape::kCount)
      return counter || leaf.GetLenStatic() != 1 ? refuse("not a single number") : kTrackCapacity;
   if (counter) {
      // Variable length: the framework reads as many rows as the count, but never more than the
      // count leaf's recorded maximum; rows beyond it would be left over from an earlier entry.
      if (leaf.GetLenStatic() != width)
         return refuse("wrong row length");
      if (counter != &track_count)
         return refuse("counted by another leaf than the track count");
      const int maximum = counter->GetMaximum();
      if (maximum > kTrackCapacity)
         return refuse(TString::Format("its count reaches %d, beyond the capacity", maximum).Data());
      if (maximum < 0)
         return refuse(TString::Format("its count's recorded maximum is %d", maximum).Data());
      return maximum;
   }
   // Fixed extent: the first dimension in the leaf title is the number of rows.
   const char *dims = std::strchr(leaf.GetTitle(), '[');
   const long rows = dims ? std::strtol(dims + 1, nullptr, 10) : 0;
   if (rows <= 0 || rows * width != leaf.GetLenStatic())
      return refuse("wrong shape");
   if (rows > kTrackCapacity)
      return refuse("more rows than the capacity");
   return static_cast<int>(rows);
}

// Checks one collection's branches; gives the rows its arrays hold, or -1 after an error.
int collection_rows(TTree &tree, const char *prefix, const char *filename)
{
   int rows = kTrackCapacity;
   TLeaf *track_count = nullptr; // the first row of the table
   for (const BranchLayout &want : kCollectionLayout) {
      const TString name = TString::Format("%s_%s", prefix, want.quantity);
      TBranch *branch = tree.GetBranch(name);
      if (!branch) {
         Error("vostrel", "%s: tree \"%s\" has no branch \"%s\"", filename, kEventTree, name.Data());
         return -1;
      }
      // A branch short of entries would leave the previous entry in its buffer.
      if (branch->GetEntries() != tree.GetEntries()) {
         Error("vostrel", "%s: branch \"%s\" holds %lld entries, the tree %lld", filename, name.Data(),
               branch->GetEntries(), tree.GetEntries());
         return -1;
      }
      // The framework sizes the buffer of every basket it reads from this, and ends the process
      // on a size below 1.
      if (branch->GetBasketSize() < 1) {
         Error("vostrel", "%s: branch \"%s\" has basket size %d", filename, name.Data(), branch->GetBasketSize());
         return -1;
      }
      if (want.shape == BranchShape::kDaughters &&
          TString(branch->GetClassName()).ReplaceAll(" ", "") != "vector<vector<int>>") {
         Error("vostrel", "%s: branch \"%s\" holds %s, expected %s", filename, name.Data(),
               *branch->GetClassName() ? branch->GetClassName() : "plain leaves", want.type);
         return -1;
      }
      TLeaf *leaf = checked_leaf(*branch, want, filename);
      if (!leaf)
         return -1;
      if (want.shape == BranchShape::kDaughters)
         continue;
      if (want.shape == BranchShape::kCount)
         track_count = leaf;
      const int fit = leaf_rows(*branch, *leaf, want, *track_count, filename);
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

// Releases the branch addresses on every way out of a call, exception included: the tree stays
// with the framework, the buffers bound to it end with the call.
struct BranchAddressRelease {
   TTree &tree;
   ~BranchAddressRelease() { tree.ResetBranchAddresses(); }
};

// Binds the twelve branches in record order, the daughters in pointer form: finding a null
// pointer, the framework supplies the vector. The two pointer lines (the run's own binding
// shows them) give that pointer before and after.
bool bind_event_buffers(TTree &tree, EventBuffers &b, bool pointer_lines)
{
   if (!(bind(tree, "truth_Ntrack", &b.truth_Ntrack) && bind(tree, "truth_pdg", &b.truth_pdg) &&
         bind(tree, "truth_mother", &b.truth_mother) && bind(tree, "truth_startXYZT", &b.truth_startXYZT) &&
         bind(tree, "truth_startMomentum", &b.truth_startMomentum)))
      return false;
   if (pointer_lines)
      print_pointer_line(b.truth_daughters);
   if (!bind(tree, "truth_daughters", &b.truth_daughters))
      return false;
   if (pointer_lines)
      print_pointer_line(b.truth_daughters);
   return bind(tree, "reco_Ntrack", &b.reco_Ntrack) && bind(tree, "reco_pdg", &b.reco_pdg) &&
          bind(tree, "reco_mother", &b.reco_mother) && bind(tree, "reco_startXYZT", &b.reco_startXYZT) &&
          bind(tree, "reco_startMomentum", &b.reco_startMomentum) &&
          bind(tree, "reco_daughters", &b.reco_daughters);
}

} // namespace vostrel_impl

#endif
