// The floor under a full-statistics run: TBranch::GetEntry of exactly the branches and entries
// that the module reads (the truth collection and both track counts for every entry, the reco
// arrays for the entries whose truth electron starts in the fiducial box), on the framework's
// thread pool, each task a range of whole clusters of one file on a handle of its own. Nothing
// is analysed, checked or filled.
// Load after the selection: .L selection/selection.C+  then  .L bench/million_floor.C+
#include "../analysis/event_record.h" // the tree path (declarations only)
#include "../selection/selection.h"
#include "floor_record.h"

#include <ROOT/TSeq.hxx>
#include <ROOT/TThreadExecutor.hxx>
#include <TBranch.h>
#include <TChain.h>
#include <TFile.h>
#include <TH1F.h>
#include <TROOT.h>
#include <TTree.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace floor_read {

using namespace vostrel_impl;

using floor_record::Buffers;

// Counts before the arrays they count: a counted array's read takes the count already read.
const char *const kEveryEvent[] = {"truth_Ntrack", "truth_pdg", "truth_mother", "truth_startXYZT",
                                   "truth_startMomentum", "truth_daughters", "reco_Ntrack"};
const char *const kInBox[] = {"reco_pdg", "reco_mother", "reco_startXYZT", "reco_startMomentum", "reco_daughters"};

struct Range {
   std::string file;
   Long64_t first, last;
   std::vector<char> in_box; // per entry; found by the first pass, which the clock does not see
};

// Each file cut along its clusters into `pieces` ranges of about equal length.
std::vector<Range> cluster_ranges(const std::vector<std::string> &files, int pieces)
{
   std::vector<Range> ranges;
   for (const std::string &name : files) {
      std::unique_ptr<TFile> f(TFile::Open(name.c_str(), "read"));
      auto *tree = f ? f->Get<TTree>(vostrel_impl::kEventTreePath) : nullptr;
      if (!tree)
         throw std::runtime_error(name + ": no tree " + vostrel_impl::kEventTreePath);
      const Long64_t entries = tree->GetEntries();
      std::vector<Long64_t> starts;
      auto clusters = tree->GetClusterIterator(0);
      for (Long64_t start; (start = clusters()) < entries;)
         starts.push_back(start);
      const Long64_t per = std::max<Long64_t>(1, (entries + pieces - 1) / pieces);
      Long64_t first = 0;
      for (Long64_t start : starts)
         if (start - first >= per) {
            ranges.push_back({name, first, start, {}});
            first = start;
         }
      if (first < entries)
         ranges.push_back({name, first, entries, {}});
   }
   return ranges;
}

// One open or close at a time, out of the framework's list of files: side by side they wait for
// the framework's global lock while the tree's metadata is read, and take far longer than in turn.
std::mutex &opens()
{
   static std::mutex mutex;
   return mutex;
}

// Reads one range; the first pass also finds its entries in the box, as the module's first
// truth scan does. Gives the bytes read.
Long64_t read_range(Range &r, bool first_pass)
{
   std::unique_lock<std::mutex> opening(opens());
   std::unique_ptr<TFile> f(TFile::Open(r.file.c_str(), "READ_WITHOUT_GLOBALREGISTRATION"));
   TTree *tree = f->Get<TTree>(vostrel_impl::kEventTreePath);
   auto b = std::make_unique<Buffers>();
   floor_record::bind(*tree, *b);
   std::vector<TBranch *> every, boxed;
   for (const char *name : kEveryEvent)
      every.push_back(tree->GetBranch(name));
   for (const char *name : kInBox)
      boxed.push_back(tree->GetBranch(name));
   opening.unlock();
   std::unique_ptr<TH1F> scratch;
   if (first_pass) {
      r.in_box.assign(r.last - r.first, 0);
      scratch = std::make_unique<TH1F>("floor_scratch", "", 100, -0.5, 99.5);
   }
   Long64_t bytes = 0;
   for (Long64_t entry = r.first; entry < r.last; ++entry) {
      tree->LoadTree(entry);
      for (TBranch *branch : every)
         bytes += branch->GetEntry(entry);
      char &in_box = r.in_box[entry - r.first];
      if (first_pass) {
         const TrackCollection truth{b->tn, b->tpdg, b->tmother, b->txyzt, b->tp4, b->td};
         try {
            in_box = fv_shwr_vtx(scan_primary_e(truth, *scratch).vertex);
         } catch (const std::exception &) {
            in_box = 0; // an entry the module skips before it reads the reco arrays
         }
      }
      if (in_box)
         for (TBranch *branch : boxed)
            bytes += branch->GetEntry(entry);
   }
   tree->ResetBranchAddresses();
   const std::lock_guard<std::mutex> closing(opens());
   f.reset();
   return bytes;
}

} // namespace floor_read

// Over every file that `pattern` names: one pass untimed, which finds the entries in the box,
// then one timed pass on the pool and one on this thread; prints
// "floor: entries N bytes B seconds S one-thread T".
int million_floor(const char *pattern)
{
   using namespace floor_read;
   const auto entered = std::chrono::steady_clock::now();
   gROOT->SetBatch(true);
   ROOT::EnableThreadSafety();
   TH1::AddDirectory(false); // the tasks' scratch histograms stay out of any shared directory
   std::vector<std::string> files;
   {
      TChain names(vostrel_impl::kEventTreePath);
      names.Add(pattern);
      for (const TObject *element : *names.GetListOfFiles())
         files.push_back(element->GetTitle());
   }
   if (files.empty()) {
      std::cerr << "million_floor: no file matches " << pattern << std::endl;
      return 1;
   }
   ROOT::TThreadExecutor pool;
   const unsigned threads = pool.GetPoolSize();
   // A range per file unless the files are fewer than the threads: more ranges only add opens.
   const int pieces = std::max<int>(1, (threads + files.size() - 1) / files.size());
   std::vector<Range> ranges = cluster_ranges(files, pieces);
   std::atomic<Long64_t> bytes{0};
   auto pass = [&](bool first) {
      bytes = 0;
      pool.Foreach([&](unsigned k) { bytes += read_range(ranges[k], first); }, ROOT::TSeqU(ranges.size()));
   };
   auto since = [](std::chrono::steady_clock::time_point start) {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   };
   pass(true);
   auto start = std::chrono::steady_clock::now();
   pass(false);
   const double seconds = since(start);
   // The same read on this thread alone, for scale.
   start = std::chrono::steady_clock::now();
   for (Range &r : ranges)
      read_range(r, false);
   const double alone = since(start);
   Long64_t entries = 0, boxed = 0;
   for (const Range &r : ranges) {
      entries += r.last - r.first;
      boxed += std::count(r.in_box.begin(), r.in_box.end(), 1);
   }
   std::cout << "floor: " << files.size() << " files, " << ranges.size() << " ranges, " << threads << " threads, "
             << boxed << " entries in the box" << std::endl;
   std::cout << "floor: entries " << entries << " bytes " << bytes.load() << " seconds " << seconds
             << " one-thread " << alone << " inside " << since(entered) << std::endl;
   return 0;
}
