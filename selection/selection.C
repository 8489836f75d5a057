// Electron selection: implementations of the functions declared in selection.h.
#include "selection.h"

#include <TH1.h>
#include <TMath.h>
#include <TString.h>
#include <TVector2.h>

#include <cmath>
#include <stdexcept>

namespace vostrel_impl {

namespace {

void check_capacity(const TrackCollection &tracks, const char *who)
{
   // The arrays end at the capacity; the event loop skips larger counts before scanning.
   if (tracks.count > kTrackCapacity)
      throw std::length_error(Form("%s: %d tracks exceed the capacity of %d", who, tracks.count, kTrackCapacity));
}

} // namespace

SelectedElectron primary_e(const TrackCollection &tracks)
{
   SelectedElectron selected;
   check_capacity(tracks, "primary_e");
   for (int n = 0; n < tracks.count; ++n) {
      if (tracks.mother[n] != 0 || tracks.pdg[n] != 11)
         continue;
      // Strictly greater keeps the old track: ties go to the later one, and once a NaN energy
      // is selected every later primary electron replaces it.
      const float energy = tracks.startMomentum[n][3];
      if (selected.energy > energy)
         continue;
      const float *x = tracks.startXYZT[n];
      const float *p = tracks.startMomentum[n];
      selected.energy = energy;
      selected.vertex.SetXYZT(x[0], x[1], x[2], x[3]);
      selected.momentum.SetPxPyPzE(p[0], p[1], p[2], p[3]);
   }
   return selected;
}

SelectedElectron scan_primary_e(const TrackCollection &tracks, TH1 &h_ndaughter)
{
   if (tracks.count <= 0)
      return {};
   check_capacity(tracks, "scan_primary_e");
   const std::size_t lists = tracks.daughters ? tracks.daughters->size() : 0;
   for (int n = 0; n < tracks.count; ++n) {
      if (static_cast<std::size_t>(n) >= lists)
         throw std::out_of_range(Form("scan_primary_e: %d tracks but only %zu daughters lists", tracks.count, lists));
      h_ndaughter.Fill(static_cast<double>((*tracks.daughters)[n].size()));
   }
   return primary_e(tracks);
}

double opening_angle(const TLorentzVector &truth_momentum, const TLorentzVector &reco_momentum)
{
   const TVector3 t = truth_momentum.Vect();
   const TVector3 r = reco_momentum.Vect();
   // Two successive divisions rather than one by the product: the rounding is part of the result.
   const double cosine = (t.Dot(r) / t.Mag()) / r.Mag();
   // Rounding puts the cosine of (anti)parallel momenta just beyond +-1, where acos is NaN:
   // clamp with strict comparisons, as the framework once did, so a NaN cosine stays NaN.
   if (cosine < -1)
      return TMath::Pi();
   if (cosine > 1)
      return 0;
   return std::acos(cosine);
}

double theta_x(const TLorentzVector &truth_momentum)
{
   // Rotate the axes so that x becomes the polar axis.
   const TLorentzVector permuted(truth_momentum.Py(), truth_momentum.Pz(), truth_momentum.Px(),
                                 truth_momentum.E());
   return permuted.Theta();
}

bool in_box(const TLorentzVector &vertex, const FiducialBox &box)
{
   // Ordered comparisons, so a NaN coordinate is outside.
   const double x = vertex.X(), y = vertex.Y(), z = vertex.Z();
   return x > box.x_low && x < box.x_high && y > box.y_low && y < box.y_high && z > box.z_low && z < box.z_high;
}

bool matches(const TLorentzVector &reco_vertex, const TLorentzVector &truth_vertex, const TLorentzVector &reco_momentum,
             const TLorentzVector &truth_momentum, const MatchWindows &w)
{
   // Each test rejects only when its quantity is strictly beyond the tolerance, so NaN passes.
   if (std::fabs(reco_vertex.X() - truth_vertex.X() + w.x_bias) > w.x)
      return false;
   if (std::fabs(reco_vertex.Y() - truth_vertex.Y()) > w.y)
      return false;
   if (std::fabs(reco_vertex.Z() - truth_vertex.Z()) > w.z)
      return false;
   if (std::fabs(reco_momentum.Vect().Theta() - truth_momentum.Vect().Theta()) > w.theta)
      return false;
   // Azimuths either side of +-pi are close: compare the difference wrapped into [-pi, pi).
   const double dphi = reco_momentum.Vect().Phi() - truth_momentum.Vect().Phi();
   return std::isnan(dphi) || std::fabs(TVector2::Phi_mpi_pi(dphi)) <= w.phi;
}

PairDecision decide_pair(const SelectedElectron &truth, const SelectedElectron &reco, const MatchWindows &windows)
{
   PairDecision d{truth.energy > 0, reco.energy > 0, false, false};
   // Only a counted truth electron can be matched, so that the matched spectrum stays a subset
   // of the spectrum of all (a NaN truth energy would otherwise pass with no total to divide).
   // A NaN reco energy is a float not equal to 0 and opens the gate.
   d.gate_open = truth.energy > 0 && reco.energy != 0;
   d.matched = d.gate_open && matches(reco.vertex, truth.vertex, reco.momentum, truth.momentum, windows);
   return d;
}

} // namespace vostrel_impl

// What a user calls, at the prompt as in the module: the rules with the nominal choices.
bool fv_shwr_vtx(const TLorentzVector &vertex)
{
   return vostrel_impl::in_box(vertex, vostrel_impl::kNominalBox);
}

bool match_e(const TLorentzVector &reco_vertex, const TLorentzVector &truth_vertex,
             const TLorentzVector &reco_momentum, const TLorentzVector &truth_momentum)
{
   // The reco vertex sits about 0.1 low in x: the x window runs from 0.6 below to 0.4 above.
   return vostrel_impl::matches(reco_vertex, truth_vertex, reco_momentum, truth_momentum,
                                vostrel_impl::kNominalWindows);
}
