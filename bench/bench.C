// Benchmark variants, each timed over repeated runs in one process with the module loaded:
//    floor      TBranch::GetEntry of exactly the branches and entries that vostrel reads on one
//               thread (the reco arrays only for events in the box), into buffers of its shape
//    vostrel    the full analysis call, display included (batch mode)
//    rdf-peer   what a user would write with another tool: bench/rdf_peer.C's RDataFrame program,
//               single-threaded, its counts checked equal to the module's on the same entries
//    peer       a TTree::GetEntry loop over all twelve branches (parallel under implicit MT)
// A variant name ending in -imtN runs with ROOT::EnableImplicitMT(N).
// Load after the module: .L analysis/vostrel.C+  then  .L bench/bench.C+
#include "../analysis/chunk.h"
#include "../analysis/event_record.h"
#include "floor_record.h"
#include "rdf_peer.C"

#include <ROOT/RDataFrame.hxx>
#include <TFile.h>
#include <TH1F.h>
#include <TROOT.h>
#include <TString.h>
#include <TTree.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

void vostrel(const char *filename);

namespace bench {

using namespace vostrel_impl;

constexpr Long64_t kEntries = 1000;

using floor_record::Buffers;

struct Bound {
   std::unique_ptr<TFile> file;
   TTree *tree;
   std::unique_ptr<Buffers> b;
};

Bound open_bound(const char *path)
{
   Bound r{std::unique_ptr<TFile>(TFile::Open(path, "read")), nullptr, std::make_unique<Buffers>()};
   r.tree = r.file->Get<TTree>(kEventTreePath);
   floor_record::bind(*r.tree, *r.b);
   return r;
}

const char *const kEveryEvent[] = {"truth_Ntrack", "truth_pdg", "truth_mother", "truth_startXYZT",
                                   "truth_startMomentum", "truth_daughters", "reco_Ntrack"};
const char *const kInBox[] = {"reco_pdg", "reco_mother", "reco_startXYZT", "reco_startMomentum", "reco_daughters"};

// Entries whose truth electron starts in the box: those for which vostrel reads the reco arrays.
std::vector<char> entries_in_box(const char *path)
{
   Bound r = open_bound(path);
   const Long64_t n = std::min(r.tree->GetEntries(), kEntries);
   std::vector<char> in_box(n);
   TH1F scratch("bench_scratch", "", 1, 0, 1);
   scratch.SetDirectory(nullptr);
   for (Long64_t i = 0; i < n; ++i) {
      r.tree->GetEntry(i, 0);
      const TrackCollection truth{r.b->tn, r.b->tpdg, r.b->tmother, r.b->txyzt, r.b->tp4, r.b->td};
      in_box[i] = fv_shwr_vtx(scan_primary_e(truth, scratch).vertex);
   }
   r.tree->ResetBranchAddresses();
   return in_box;
}

Long64_t floor_read(const char *path, const std::vector<char> &in_box)
{
   Bound r = open_bound(path);
   std::vector<TBranch *> every, boxed;
   for (const char *name : kEveryEvent)
      every.push_back(r.tree->GetBranch(name));
   for (const char *name : kInBox)
      boxed.push_back(r.tree->GetBranch(name));
   Long64_t bytes = 0;
   for (Long64_t i = 0; i < static_cast<Long64_t>(in_box.size()); ++i) {
      r.tree->LoadTree(i);
      for (TBranch *branch : every)
         bytes += branch->GetEntry(i);
      if (in_box[i])
         for (TBranch *branch : boxed)
            bytes += branch->GetEntry(i);
   }
   r.tree->ResetBranchAddresses();
   return bytes;
}

Long64_t peer_read(const char *path)
{
   Bound r = open_bound(path);
   Long64_t bytes = 0;
   const Long64_t n = std::min(r.tree->GetEntries(), kEntries);
   for (Long64_t i = 0; i < n; ++i)
      bytes += r.tree->GetEntry(i, 0);
   r.tree->ResetBranchAddresses();
   return bytes;
}

// The data-frame peer on the same entries, single-threaded (a Range needs it), whose counts must
// equal the module's own analysis of those entries: a peer that drifted would time another analysis.
Long64_t rdf_peer_checked(const char *path)
{
   ROOT::RDataFrame df(kEventTreePath, path);
   const peer::Counts c = peer::analyse(df.Range(0, kEntries), "");
   ChunkResult module;
   start_chunk_result(module);
   analyse_chunk(path, 0, std::min<Long64_t>(c.entries, kEntries), module);
   const ULong64_t want[] = {ULong64_t(module.cuts[kCutTruthE]), ULong64_t(module.cuts[kCutRecoE]),
                             ULong64_t(module.cuts[kCutMatched])};
   if (c.truth_e != want[0] || c.reco_e != want[1] || c.matched != want[2])
      throw std::runtime_error(Form("the data-frame peer counts truth %llu, reco %llu, matched %llu; the module "
                                    "%llu, %llu, %llu", c.truth_e, c.reco_e, c.matched, want[0], want[1], want[2]));
   return static_cast<Long64_t>(c.entries);
}

long peak_rss_kb()
{
   std::ifstream status("/proc/self/status");
   std::string key;
   long value = 0;
   while (status >> key)
      if (key == "VmHWM:" && status >> value)
         return value;
   return -1;
}

} // namespace bench

// Runs one variant once untimed, then `repeats` times; prints the seconds of each timed run.
int bench_variant(const char *variant, const char *path, int repeats)
{
   gROOT->SetBatch(true);
   std::string v = variant;
   const auto imt = v.find("-imt");
   if (imt != std::string::npos) {
      ROOT::EnableImplicitMT(std::stoi(v.substr(imt + 4)));
      v = v.substr(0, imt);
   }
   if (v != "floor" && v != "vostrel" && v != "rdf-peer" && v != "peer") {
      std::cerr << "unknown variant " << variant << std::endl;
      return 1;
   }
   const std::vector<char> in_box = v == "floor" ? bench::entries_in_box(path) : std::vector<char>{};
   auto once = [&] {
      if (v == "floor")
         bench::floor_read(path, in_box);
      else if (v == "peer")
         bench::peer_read(path);
      else if (v == "vostrel")
         vostrel(path);
      else
         bench::rdf_peer_checked(path);
   };
   try {
      once();
   } catch (const std::exception &e) {
      std::cerr << "bench " << variant << ": " << e.what() << std::endl;
      return 1;
   }
   std::vector<double> seconds;
   for (int i = 0; i < repeats; ++i) {
      const auto start = std::chrono::steady_clock::now();
      once();
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
   }
   std::cout << "bench " << variant << " seconds:";
   for (double s : seconds)
      std::cout << ' ' << s;
   std::cout << "\nbench " << variant << " peak_rss_kb: " << bench::peak_rss_kb() << std::endl;
   return 0;
}
