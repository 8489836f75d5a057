// A task's own handle on an input file: opened, checked and bound, released on every way out.
#ifndef VOSTREL_FILE_HANDLES_C
#define VOSTREL_FILE_HANDLES_C
#include "checked_reads.C"
#include "setup.C"

#include <TFile.h>
#include <TROOT.h>
#include <TString.h>
#include <TTree.h>
#include <TVirtualMutex.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>

namespace vostrel_impl {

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
   h.file.reset(open_literally(filename, remote ? "read" : "READ_WITHOUT_GLOBALREGISTRATION"));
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
   h.size = size_now(*h.file);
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

} // namespace vostrel_impl

#endif
