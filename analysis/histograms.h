// The seven histograms of a run: one booking table, from which vostrel books its own in single
// precision and a chunk its own in double precision.
#ifndef VOSTREL_HISTOGRAMS_H
#define VOSTREL_HISTOGRAMS_H

#include "../display/display.h"

#include <TMath.h>

class TH1;
class TH2;

namespace vostrel_impl {

enum HistogramId {
   kNdaughterTruth,
   kNdaughterReco,
   kRecoMTruth,
   kRecoVTruth,
   kTruthEAll,
   kTruthEMatch,
   kDthetaTheta,
   kHistogramCount
};

// A y axis of 0 bins makes a one-dimensional histogram.
struct HistogramBooking {
   HistogramId id;
   const char *name;
   const char *title;
   int nx;
   double xlow, xhigh;
   int ny;
   double ylow, yhigh;
};

// In booking order; the titles equal the names.
constexpr HistogramBooking kHistogramBookings[kHistogramCount] = {
   {kNdaughterTruth, "h_ndaughter_truth", "h_ndaughter_truth", 100, -0.5, 99.5, 0, 0, 0},
   {kNdaughterReco, "h_ndaughter_reco", "h_ndaughter_reco", 100, -0.5, 99.5, 0, 0, 0},
   {kRecoMTruth, "h_reco_m_truth", "h_reco_m_truth", 200, -3, 3, 0, 0, 0},
   {kRecoVTruth, "h_reco_v_truth", "h_reco_v_truth", 200, 0, 4, 200, 0, 4},
   {kTruthEAll, "h_truth_e_all", "h_truth_e_all", 200, 0, 4, 0, 0, 0},
   {kTruthEMatch, "h_truth_e_match", "h_truth_e_match", 200, 0, 4, 0, 0, 0},
   {kDthetaTheta, "h_dtheta_theta", "h_dtheta_theta", 100, 0, TMath::Pi(), 100, -TMath::Pi(), TMath::Pi()},
};

constexpr bool bookings_in_order(int k = 0)
{
   return k == kHistogramCount || (kHistogramBookings[k].id == k && bookings_in_order(k + 1));
}
static_assert(bookings_in_order(), "kHistogramBookings lists every HistogramId once, in order");

// vostrel's histograms are TH1F/TH2F, as a user of the prompt expects; a chunk's TH1D/TH2D, so
// that millions of entries merged keep their counts exact.
enum class Precision { kSingle, kDouble };

// A histogram of the table in the current directory; and one of any binning (ny 0: one dimension).
TH1 *book_histogram(const HistogramBooking &booking, Precision precision);
TH1 *book_binned(const char *name, const char *title, int nx, double xlow, double xhigh, int ny, double ylow,
                 double yhigh, Precision precision);

// The seven histograms of a run: vostrel's own (owned by the framework, outliving the call) or a
// chunk's.
struct HistogramSet {
   TH1 *ndaughter_truth;
   TH1 *ndaughter_reco;
   TH1 *reco_m_truth;
   TH2 *reco_v_truth;
   TH1 *truth_e_all;
   TH1 *truth_e_match;
   TH2 *dtheta_theta;
};

// The set of histograms given by their HistogramId.
HistogramSet histogram_set(TH1 *const (&by_id)[kHistogramCount]);

// The five of them that the display draws.
DrawnHistograms drawn_histograms(const HistogramSet &set);

// vostrel's own seven histograms, booked in the current directory.
HistogramSet book_histograms();

} // namespace vostrel_impl

#endif
