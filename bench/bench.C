// Benchmark variants, each timed over repeated runs in one process with the module loaded:
//    floor      TBranch::GetEntry of exactly the branches and entries that vostrel reads on one
//               thread (the reco arrays only for events in the box), into buffers of its shape
//    vostrel    the full analysis call, display included (batch mode)
//    rdataframe the same selection and fills as an RDataFrame program, single-threaded
//    peer       a TTree::GetEntry loop over all twelve branches (parallel under implicit MT)
// A variant name ending in -imtN runs with ROOT::EnableImplicitMT(N).
// Load after the module: .L analysis/vostrel.C+  then  .L bench/bench.C+
#include "../selection/selection.h"
#include "floor_record.h"

#include <ROOT/RDataFrame.hxx>
#include <ROOT/RVec.hxx>
#include <TFile.h>
#include <TH1F.h>
#include <TROOT.h>
#include <TTree.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

void vostrel(const char *filename);

namespace bench {

using RVecI = ROOT::RVec<int>;
using RVecF = ROOT::RVec<float>;
using Lists = std::vector<std::vector<int>>;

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
   r.tree = r.file->Get<TTree>("qorselection/T_PFDump");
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

// The selection rules of the module, on RDataFrame's views of the same columns.
SelectedElectron select(int count, const RVecI &pdg, const RVecI &mother, const RVecF &xyzt, const RVecF &p4)
{
   SelectedElectron s;
   for (int n = 0; n < count; ++n) {
      if (mother[n] != 0 || pdg[n] != 11 || s.energy > p4[4 * n + 3])
         continue;
      s.energy = p4[4 * n + 3];
      s.vertex.SetXYZT(xyzt[4 * n], xyzt[4 * n + 1], xyzt[4 * n + 2], xyzt[4 * n + 3]);
      s.momentum.SetPxPyPzE(p4[4 * n], p4[4 * n + 1], p4[4 * n + 2], p4[4 * n + 3]);
   }
   return s;
}

ROOT::RVecD daughter_counts(int count, const Lists &lists)
{
   ROOT::RVecD out(std::max(count, 0));
   for (int n = 0; n < count; ++n)
      out[n] = lists.at(n).size();
   return out;
}

Long64_t rdataframe(const char *path)
{
   ROOT::RDataFrame df("qorselection/T_PFDump", path);
   auto events = df.Range(0, kEntries);
   auto truth = events.Define("truth", select, {"truth_Ntrack", "truth_pdg", "truth_mother", "truth_startXYZT",
                                                "truth_startMomentum"});
   auto h_nd_truth = truth.Define("nd_truth", daughter_counts, {"truth_Ntrack", "truth_daughters"})
                        .Histo1D<ROOT::RVecD>({"rdf_ndaughter_truth", "", 100, -0.5, 99.5}, "nd_truth");
   auto boxed = truth.Filter([](const SelectedElectron &t) { return fv_shwr_vtx(t.vertex); }, {"truth"})
                   .Define("reco", select, {"reco_Ntrack", "reco_pdg", "reco_mother", "reco_startXYZT",
                                            "reco_startMomentum"})
                   .Define("truth_E", [](const SelectedElectron &t) { return t.momentum.E(); }, {"truth"})
                   .Define("reco_E", [](const SelectedElectron &r) { return r.momentum.E(); }, {"reco"});
   auto h_nd_reco = boxed.Define("nd_reco", daughter_counts, {"reco_Ntrack", "reco_daughters"})
                       .Histo1D<ROOT::RVecD>({"rdf_ndaughter_reco", "", 100, -0.5, 99.5}, "nd_reco");
   auto with_truth = boxed.Filter([](const SelectedElectron &t) { return t.energy > 0; }, {"truth"});
   auto n_truth = with_truth.Count();
   auto n_reco = boxed.Filter([](const SelectedElectron &r) { return r.energy > 0; }, {"reco"}).Count();
   auto h_all = with_truth.Histo1D<double>({"rdf_truth_e_all", "", 200, 0, 4}, "truth_E");
   auto matched = boxed
                     .Filter([](const SelectedElectron &t, const SelectedElectron &r) {
                        return t.energy != 0 && r.energy != 0 && match_e(r.vertex, t.vertex, r.momentum, t.momentum);
                     }, {"truth", "reco"})
                     .Define("diff", [](double t, double r) { return r - t; }, {"truth_E", "reco_E"})
                     .Define("dtheta", [](const SelectedElectron &t, const SelectedElectron &r) {
                        return opening_angle(t.momentum, r.momentum);
                     }, {"truth", "reco"})
                     .Define("theta", [](const SelectedElectron &t) { return theta_x(t.momentum); }, {"truth"});
   auto h_match = matched.Histo1D<double>({"rdf_truth_e_match", "", 200, 0, 4}, "truth_E");
   auto h_diff = matched.Histo1D<double>({"rdf_reco_m_truth", "", 200, -3, 3}, "diff");
   auto h_vs = matched.Histo2D<double, double>({"rdf_reco_v_truth", "", 200, 0, 4, 200, 0, 4}, "truth_E", "reco_E");
   auto h_angles = matched.Histo2D<double, double>(
      {"rdf_dtheta_theta", "", 100, 0, TMath::Pi(), 100, -TMath::Pi(), TMath::Pi()}, "theta", "dtheta");
   std::cout << "truth e: " << *n_truth << "; reco e: " << *n_reco << std::endl;
   return static_cast<Long64_t>(h_nd_truth->GetEntries() + h_nd_reco->GetEntries() + h_all->GetEntries() +
                                h_match->GetEntries() + h_diff->GetEntries() + h_vs->GetEntries() +
                                h_angles->GetEntries());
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
   if (v != "floor" && v != "vostrel" && v != "rdataframe" && v != "peer") {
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
         bench::rdataframe(path);
   };
   once();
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
