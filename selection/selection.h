// Electron selection: the primary-electron scan, the fiducial-volume and match tests, and the
// two angles of a matched pair. Pure functions of their arguments; nothing here keeps state.
#ifndef VOSTREL_SELECTION_H
#define VOSTREL_SELECTION_H

#include <TLorentzVector.h>

#include <vector>

class TH1;

namespace vostrel_impl {

// Rows of every per-track array of the event record, per collection and entry.
constexpr int kTrackCapacity = 30000;

// One collection of the event record (truth or reco), its fields seen without their prefix.
// Only the first `count` rows belong to the current entry.
struct TrackCollection {
   int count;
   const int *pdg;
   const int *mother;                            // 0 for a track without a mother
   const float (*startXYZT)[4];                  // x, y, z, t
   const float (*startMomentum)[4];              // px, py, pz, E
   const std::vector<std::vector<int>> *daughters; // one inner list per track; may hold any number
};

// The selected track of one scan: energy 0 and zero four-vectors when nothing was selected.
struct SelectedElectron {
   float energy = 0;
   TLorentzVector vertex;   // x, y, z, t
   TLorentzVector momentum; // px, py, pz, E
};

// Most energetic primary electron (code 11, mother 0) of the collection; fills h_ndaughter with
// every track's number of daughters. Throws std::out_of_range when the collection holds fewer
// daughters lists than tracks, and std::length_error for a count beyond kTrackCapacity.
SelectedElectron scan_primary_e(const TrackCollection &tracks, TH1 &h_ndaughter);

// The same selection without the daughters: what the scan gives, without its fills or its check of
// the daughters lists. Throws std::length_error for a count beyond kTrackCapacity.
SelectedElectron primary_e(const TrackCollection &tracks);

// Angle between the spatial parts of the two momenta, 0 to pi; NaN for a zero-length momentum.
double opening_angle(const TLorentzVector &truth_momentum, const TLorentzVector &reco_momentum);

// Polar angle of the truth momentum about the +x axis, 0 to pi.
double theta_x(const TLorentzVector &truth_momentum);

// The fiducial box and the match windows: the analysis's choices, which fv_shwr_vtx and match_e
// make with the nominal values, and which a systematic study varies.
struct FiducialBox {
   double x_low, x_high, y_low, y_high, z_low, z_high; // open: a vertex on a face is outside
};
constexpr FiducialBox kNominalBox{23, 233, -93, 93, 23, 1014};

struct MatchWindows {
   double x_bias;     // the reco vertex's known offset in x, added back before the x window
   double x, y, z;    // half-widths of the vertex windows
   double theta, phi; // of the direction windows, rad
};
constexpr MatchWindows kNominalWindows{0.1, 0.5, 1, 1, 0.5, 0.5};

bool in_box(const TLorentzVector &vertex, const FiducialBox &box);

bool matches(const TLorentzVector &reco_vertex, const TLorentzVector &truth_vertex, const TLorentzVector &reco_momentum,
             const TLorentzVector &truth_momentum, const MatchWindows &windows);

// What the analysis decides of an event in the box from its two selected electrons.
struct PairDecision {
   bool truth_counted; // a truth electron of positive energy
   bool reco_counted;  // a reco electron of positive energy
   bool gate_open;     // the pair is tested for a match
   bool matched;
};
PairDecision decide_pair(const SelectedElectron &truth, const SelectedElectron &reco, const MatchWindows &windows);

} // namespace vostrel_impl

// True when the vertex lies inside the open fiducial box; t is not read.
bool fv_shwr_vtx(const TLorentzVector &vertex);

// True when the reco electron agrees with the truth electron in start point and direction.
bool match_e(const TLorentzVector &reco_vertex, const TLorentzVector &truth_vertex,
             const TLorentzVector &reco_momentum, const TLorentzVector &truth_momentum);

#endif
