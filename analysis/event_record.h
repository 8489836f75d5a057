// The event record as read from the tree, and the handles of the histogram set.
#ifndef VOSTREL_EVENT_RECORD_H
#define VOSTREL_EVENT_RECORD_H

#include "../selection/selection.h"

#include <TMath.h>

#include <vector>

class TH1;
class TH2;

// Storage that one entry of "T_PFDump" is read into, a field per branch. About 2.4 MB: it lives
// on the heap, belongs to one call of vostrel and is bound to the tree once.
struct EventBuffers {
   int truth_Ntrack;
   int truth_pdg[kTrackCapacity];
   int truth_mother[kTrackCapacity];
   float truth_startXYZT[kTrackCapacity][4];
   float truth_startMomentum[kTrackCapacity][4];
   std::vector<std::vector<int>> *truth_daughters; // supplied by the framework at binding
   int reco_Ntrack;
   int reco_pdg[kTrackCapacity];
   int reco_mother[kTrackCapacity];
   float reco_startXYZT[kTrackCapacity][4];
   float reco_startMomentum[kTrackCapacity][4];
   std::vector<std::vector<int>> *reco_daughters; // supplied by the framework at binding
};

inline TrackCollection truth_tracks(const EventBuffers &b)
{
   return {b.truth_Ntrack, b.truth_pdg, b.truth_mother, b.truth_startXYZT, b.truth_startMomentum, b.truth_daughters};
}

inline TrackCollection reco_tracks(const EventBuffers &b)
{
   return {b.reco_Ntrack, b.reco_pdg, b.reco_mother, b.reco_startXYZT, b.reco_startMomentum, b.reco_daughters};
}

// Names (also the titles) and binnings of the seven histograms, in booking order; a y axis of
// 0 bins makes a one-dimensional histogram.
struct HistogramBinning {
   const char *name;
   int nx;
   double xlow, xhigh;
   int ny;
   double ylow, yhigh;
};

constexpr HistogramBinning kHistogramBinnings[] = {
   {"h_ndaughter_truth", 100, -0.5, 99.5, 0, 0, 0},
   {"h_ndaughter_reco", 100, -0.5, 99.5, 0, 0, 0},
   {"h_reco_m_truth", 200, -3, 3, 0, 0, 0},
   {"h_reco_v_truth", 200, 0, 4, 200, 0, 4},
   {"h_truth_e_all", 200, 0, 4, 0, 0, 0},
   {"h_truth_e_match", 200, 0, 4, 0, 0, 0},
   {"h_dtheta_theta", 100, 0, TMath::Pi(), 100, -TMath::Pi(), TMath::Pi()},
};
constexpr int kHistogramCount = sizeof kHistogramBinnings / sizeof kHistogramBinnings[0];

// The seven histograms of a run, in booking order: vostrel's own (single precision, owned by the
// framework, outliving the call) or a chunk's (double precision).
struct HistogramSet {
   TH1 *ndaughter_truth;
   TH1 *ndaughter_reco;
   TH1 *reco_m_truth;
   TH2 *reco_v_truth;
   TH1 *truth_e_all;
   TH1 *truth_e_match;
   TH2 *dtheta_theta;
};

// vostrel's own seven histograms (single precision), booked in the current directory; the
// titles equal the names.
HistogramSet book_histograms();

#endif
