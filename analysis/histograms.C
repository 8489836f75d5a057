// Booking the histogram set from its table.
#include "histograms.h"

#include <TH1D.h>
#include <TH1F.h>
#include <TH2D.h>
#include <TH2F.h>

namespace vostrel_impl {

TH1 *book_binned(const char *name, const char *title, int nx, double xlow, double xhigh, int ny, double ylow,
                 double yhigh, Precision precision)
{
   const bool single = precision == Precision::kSingle;
   if (ny == 0)
      return single ? static_cast<TH1 *>(new TH1F(name, title, nx, xlow, xhigh)) : new TH1D(name, title, nx, xlow, xhigh);
   return single ? static_cast<TH1 *>(new TH2F(name, title, nx, xlow, xhigh, ny, ylow, yhigh))
                 : new TH2D(name, title, nx, xlow, xhigh, ny, ylow, yhigh);
}

TH1 *book_histogram(const HistogramBooking &b, Precision precision)
{
   return book_binned(b.name, b.title, b.nx, b.xlow, b.xhigh, b.ny, b.ylow, b.yhigh, precision);
}

HistogramSet histogram_set(TH1 *const (&h)[kHistogramCount])
{
   HistogramSet set;
   set.ndaughter_truth = h[kNdaughterTruth];
   set.ndaughter_reco = h[kNdaughterReco];
   set.reco_m_truth = h[kRecoMTruth];
   set.reco_v_truth = static_cast<TH2 *>(h[kRecoVTruth]);
   set.truth_e_all = h[kTruthEAll];
   set.truth_e_match = h[kTruthEMatch];
   set.dtheta_theta = static_cast<TH2 *>(h[kDthetaTheta]);
   return set;
}

DrawnHistograms drawn_histograms(const HistogramSet &h)
{
   return {h.truth_e_all, h.truth_e_match, h.reco_v_truth, h.reco_m_truth, h.dtheta_theta};
}

// Booked in the current directory (the input file, after the open).
HistogramSet book_histograms()
{
   TH1 *booked[kHistogramCount];
   for (const HistogramBooking &b : kHistogramBookings)
      booked[b.id] = book_histogram(b, Precision::kSingle);
   return histogram_set(booked);
}

} // namespace vostrel_impl
