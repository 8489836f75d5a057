// Benchmark variants, each timed over repeated runs in one process with the module loaded:
//    bare       the floor: GetEntry of the twelve branches into buffers of the module's shape
//    vostrel    the full analysis call, display included (batch mode)
//    rdataframe the same selection and fills as an RDataFrame program, single-threaded
// Load after the module: .L analysis/vostrel.C+  then  .L bench/bench.C+
#include "../selection/selection.h"

#include <ROOT/RDataFrame.hxx>
#include <ROOT/RVec.hxx>
#include <TFile.h>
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

// Same shape as the module's event record; the floor owns its own copy of it.
struct Buffers {
   int tn;
   int tpdg[kTrackCapacity], tmother[kTrackCapacity];
   float txyzt[kTrackCapacity][4], tp4[kTrackCapacity][4];
   Lists *td = nullptr;
   int rn;
   int rpdg[kTrackCapacity], rmother[kTrackCapacity];
   float rxyzt[kTrackCapacity][4], rp4[kTrackCapacity][4];
   Lists *rd = nullptr;
};

Long64_t bare_read(const char *path)
{
   std::unique_ptr<TFile> file(TFile::Open(path, "read"));
   auto *tree = file->Get<TTree>("qorselection/T_PFDump");
   auto b = std::make_unique<Buffers>();
   tree->SetBranchAddress("truth_Ntrack", &b->tn);
   tree->SetBranchAddress("truth_pdg", &b->tpdg);
   tree->SetBranchAddress("truth_mother", &b->tmother);
   tree->SetBranchAddress("truth_startXYZT", &b->txyzt);
   tree->SetBranchAddress("truth_startMomentum", &b->tp4);
   tree->SetBranchAddress("truth_daughters", &b->td);
   tree->SetBranchAddress("reco_Ntrack", &b->rn);
   tree->SetBranchAddress("reco_pdg", &b->rpdg);
   tree->SetBranchAddress("reco_mother", &b->rmother);
   tree->SetBranchAddress("reco_startXYZT", &b->rxyzt);
   tree->SetBranchAddress("reco_startMomentum", &b->rp4);
   tree->SetBranchAddress("reco_daughters", &b->rd);
   Long64_t bytes = 0;
   const Long64_t n = std::min(tree->GetEntries(), kEntries);
   for (Long64_t i = 0; i < n; ++i)
      bytes += tree->GetEntry(i, 0);
   tree->ResetBranchAddresses();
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
   const std::string v = variant;
   auto once = [&] {
      if (v == "bare")
         bench::bare_read(path);
      else if (v == "vostrel")
         vostrel(path);
      else
         bench::rdataframe(path);
   };
   if (v != "bare" && v != "vostrel" && v != "rdataframe") {
      std::cerr << "unknown variant " << v << std::endl;
      return 1;
   }
   once();
   std::vector<double> seconds;
   for (int i = 0; i < repeats; ++i) {
      const auto start = std::chrono::steady_clock::now();
      once();
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
   }
   std::cout << "bench " << v << " seconds:";
   for (double s : seconds)
      std::cout << ' ' << s;
   std::cout << "\nbench " << v << " peak_rss_kb: " << bench::peak_rss_kb() << std::endl;
   return 0;
}
