// What the command learns of an input before it plans its chunks: entries, identity, a copy's notes.
#ifndef VOSTREL_INPUT_FACTS_C
#define VOSTREL_INPUT_FACTS_C
#include "chunk.h"
#include "error_capture.C"
#include "file_handles.C"
#include "setup.C"
#include "slim.h"

#include <TFile.h>
#include <TList.h>
#include <TNamed.h>
#include <TROOT.h>
#include <TTree.h>
#include <TUUID.h>
#include <TVirtualMutex.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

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
   if (const std::unique_ptr<TNamed> origin{tree->GetCurrentFile()->Get<TNamed>(kCopyOrigin)})
      facts.origin = origin->GetTitle();
   return true;
}

} // namespace vostrel_impl

#endif
