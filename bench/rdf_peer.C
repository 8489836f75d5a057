// What a user would write with another tool: the module's analysis as an RDataFrame program,
// written from scratch, with implicit multi-threading on all cores, over every entry of the files
// that a pattern names. Selected per event: the most energetic primary electron (code 11,
// mother 0) in truth and in reco; the truth vertex must lie in the fiducial box; a pair whose
// truth energy is positive and whose reco energy is not 0 is tested for a match. The seven
// histograms (written to `output` when one is named) and the two counts come out as the
// module's do, the counts last:
//    truth e: N; reco e: M
// bench/million_bench.py times it beside the full-statistics command and checks both counts.
//    root -l -b -q 'bench/rdf_peer.C+("out/million/200x5000/*.root")'
#include <Math/GenVector/VectorUtil.h>
#include <Math/Vector4D.h>
#include <ROOT/RDataFrame.hxx>
#include <ROOT/RVec.hxx>
#include <TFile.h>
#include <TMath.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <vector>

namespace peer {

using ROOT::RVecD;
using ROOT::RVecF;
using ROOT::RVecI;
using Lists = ROOT::RVec<std::vector<int>>;

struct Electron {
   float energy = 0; // 0 when the event has none
   ROOT::Math::XYZTVector vertex;
   ROOT::Math::PxPyPzEVector p4;
};

// The data frame's own type for the [Ntrack][4] columns, RVec<std::array<float, 4>>, fails in this
// ROOT (the reader reports an error, then crashes). Stated as RVec<float>, such a column is
// sized by Ntrack, its rows, but views the leaf's own buffer, which holds all 4 x Ntrack values
// row after row; so a row's values are read through data().
Electron leading_primary_electron(int n, const RVecI &pdg, const RVecI &mother, const RVecF &xyzt, const RVecF &p4)
{
   Electron e;
   const float *x = xyzt.data();
   const float *p = p4.data();
   for (int i = 0; i < n; ++i) {
      // As in the module: a tie goes to the later track, and so does anything after a NaN.
      if (pdg[i] != 11 || mother[i] != 0 || e.energy > p[4 * i + 3])
         continue;
      e.energy = p[4 * i + 3];
      e.vertex.SetCoordinates(x[4 * i], x[4 * i + 1], x[4 * i + 2], x[4 * i + 3]);
      e.p4.SetCoordinates(p[4 * i], p[4 * i + 1], p[4 * i + 2], p[4 * i + 3]);
   }
   return e;
}

RVecD daughter_counts(int n, const Lists &daughters)
{
   RVecD counts;
   for (int i = 0; i < n; ++i)
      counts.push_back(daughters[i].size());
   return counts;
}

bool in_box(const Electron &e)
{
   const auto &v = e.vertex;
   return v.X() > 23 && v.X() < 233 && v.Y() > -93 && v.Y() < 93 && v.Z() > 23 && v.Z() < 1014;
}

// A NaN quantity passes each window, as in the module.
bool matched(const Electron &t, const Electron &r)
{
   if (std::fabs(r.vertex.X() - t.vertex.X() + 0.1) > 0.5 || std::fabs(r.vertex.Y() - t.vertex.Y()) > 1 ||
       std::fabs(r.vertex.Z() - t.vertex.Z()) > 1 || std::fabs(r.p4.Theta() - t.p4.Theta()) > 0.5)
      return false;
   return !(std::fabs(ROOT::Math::VectorUtil::DeltaPhi(r.p4, t.p4)) > 0.5);
}

struct Counts {
   ULong64_t entries, truth_e, reco_e, matched;
};

// Books the analysis on `df`, runs its one event loop, prints each histogram's entries, writes
// the histograms to `output` when one is named.
Counts analyse(ROOT::RDF::RNode df, const char *output)
{
   auto events = df.Define("truth", leading_primary_electron,
                           {"truth_Ntrack", "truth_pdg", "truth_mother", "truth_startXYZT", "truth_startMomentum"})
                    .Define("nd_truth", daughter_counts, {"truth_Ntrack", "truth_daughters"});
   // The reco collection is read only for the events in the box.
   auto boxed = events.Filter([](const Electron &t) { return in_box(t); }, {"truth"}, "truth electron in the box")
                   .Define("reco", leading_primary_electron,
                           {"reco_Ntrack", "reco_pdg", "reco_mother", "reco_startXYZT", "reco_startMomentum"})
                   .Define("nd_reco", daughter_counts, {"reco_Ntrack", "reco_daughters"})
                   .Define("truth_E", [](const Electron &t) { return t.p4.E(); }, {"truth"})
                   .Define("reco_E", [](const Electron &r) { return r.p4.E(); }, {"reco"});
   auto with_truth = boxed.Filter([](const Electron &t) { return t.energy > 0; }, {"truth"});
   auto with_reco = boxed.Filter([](const Electron &r) { return r.energy > 0; }, {"reco"});
   auto pairs = with_truth.Filter([](const Electron &r) { return r.energy != 0; }, {"reco"})
                   .Filter(matched, {"truth", "reco"})
                   .Define("dE", [](double t, double r) { return r - t; }, {"truth_E", "reco_E"})
                   .Define("dtheta", [](const Electron &t, const Electron &r) {
                      return ROOT::Math::VectorUtil::Angle(t.p4, r.p4);
                   }, {"truth", "reco"})
                   .Define("theta_x", [](const Electron &t) {
                      return std::atan2(std::hypot(t.p4.Py(), t.p4.Pz()), t.p4.Px());
                   }, {"truth"});

   auto n_entries = df.Count();
   auto n_truth = with_truth.Count();
   auto n_reco = with_reco.Count();
   auto n_matched = pairs.Count();
   using ROOT::RDF::TH1DModel;
   using ROOT::RDF::TH2DModel;
   auto h_nd_truth = events.Histo1D<RVecD>(TH1DModel("h_ndaughter_truth", "", 100, -0.5, 99.5), "nd_truth");
   auto h_nd_reco = boxed.Histo1D<RVecD>(TH1DModel("h_ndaughter_reco", "", 100, -0.5, 99.5), "nd_reco");
   auto h_all = with_truth.Histo1D<double>(TH1DModel("h_truth_e_all", "", 200, 0, 4), "truth_E");
   auto h_match = pairs.Histo1D<double>(TH1DModel("h_truth_e_match", "", 200, 0, 4), "truth_E");
   auto h_diff = pairs.Histo1D<double>(TH1DModel("h_reco_m_truth", "", 200, -3, 3), "dE");
   auto h_vs = pairs.Histo2D<double, double>(TH2DModel("h_reco_v_truth", "", 200, 0, 4, 200, 0, 4), "truth_E",
                                             "reco_E");
   auto h_angles = pairs.Histo2D<double, double>(
      TH2DModel("h_dtheta_theta", "", 100, 0, TMath::Pi(), 100, -TMath::Pi(), TMath::Pi()), "theta_x", "dtheta");

   // One event loop fills every result booked above.
   const Counts counts{*n_entries, *n_truth, *n_reco, *n_matched};
   for (const auto *h : {h_nd_truth.GetPtr(), h_nd_reco.GetPtr(), h_all.GetPtr(), h_match.GetPtr(), h_diff.GetPtr()})
      std::cout << h->GetName() << ": " << h->GetEntries() << " entries" << std::endl;
   for (const auto *h : {h_vs.GetPtr(), h_angles.GetPtr()})
      std::cout << h->GetName() << ": " << h->GetEntries() << " entries" << std::endl;
   if (*output) {
      TFile out(output, "recreate");
      for (TH1 *h : {(TH1 *)h_nd_truth.GetPtr(), (TH1 *)h_nd_reco.GetPtr(), (TH1 *)h_diff.GetPtr(),
                     (TH1 *)h_vs.GetPtr(), (TH1 *)h_all.GetPtr(), (TH1 *)h_match.GetPtr(), (TH1 *)h_angles.GetPtr()})
         h->Write();
   }
   return counts;
}

} // namespace peer

void rdf_peer(const char *pattern, const char *output = "")
{
   ROOT::EnableImplicitMT();
   const auto start = std::chrono::steady_clock::now();
   ROOT::RDataFrame df("qorselection/T_PFDump", pattern);
   const peer::Counts counts = peer::analyse(df, output);
   const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   std::cerr << "rdf_peer: " << counts.entries << " entries, " << df.GetNSlots() << " slots, " << seconds << " s"
             << std::endl;
   std::cout << "entries: " << counts.entries << "; matched: " << counts.matched << std::endl;
   std::cout << "truth e: " << counts.truth_e << "; reco e: " << counts.reco_e << std::endl;
}
