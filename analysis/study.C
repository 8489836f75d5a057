// The efficiency study's histograms: booked from their tables, filled per analysed entry.
#ifndef VOSTREL_STUDY_C
#define VOSTREL_STUDY_C

#include "study.h"

#include "../selection/selection.h"

#include <TDirectory.h>
#include <TEfficiency.h>
#include <TH1D.h>
#include <TH2D.h>

namespace vostrel_impl {

TH1 *book_double(const char *name, const char *title, int nx, double xlow, double xhigh, int ny, double ylow,
                 double yhigh)
{
   TH1 *h = ny ? static_cast<TH1 *>(new TH2D(name, title, nx, xlow, xhigh, ny, ylow, yhigh))
               : new TH1D(name, title, nx, xlow, xhigh);
   h->SetDirectory(nullptr);
   return h;
}

void book_study(Histograms &into)
{
   for (const EfficiencyMap &m : kEfficiencyMaps)
      for (const char *which : {"_total", "_passed"}) {
         const std::string name = std::string(m.name) + which;
         into.emplace_back(book_double(name.c_str(), m.title, m.nx, m.xlow, m.xhigh, m.y == kNoQuantity ? 0 : m.ny,
                                       m.ylow, m.yhigh));
      }
   for (const ResolutionHistogram &r : kResolutions)
      into.emplace_back(book_double(r.name, r.title, r.nx, r.xlow, r.xhigh, r.ny, r.ylow, r.yhigh));
}

double truth_quantity(TruthQuantity q, const StudyFill &f)
{
   switch (q) {
   case kTrueEnergy: return f.truth_e;
   case kTrueTheta: return f.momentum.Theta();
   case kTrueThetaX: return theta_x(f.momentum);
   case kTruePhi: return f.momentum.Phi();
   case kTrueX: return f.vertex.X();
   case kTrueY: return f.vertex.Y();
   case kTrueZ: return f.vertex.Z();
   case kNoQuantity: break;
   }
   return 0;
}

void fill_map(const EfficiencyMap &m, const StudyFill &f, TH1 &h)
{
   if (m.y == kNoQuantity)
      h.Fill(truth_quantity(m.x, f));
   else
      static_cast<TH2 &>(h).Fill(truth_quantity(m.x, f), truth_quantity(m.y, f));
}

void fill_study(const StudyFill &f, const Histograms &h)
{
   if (!f.counted || h.size() < static_cast<std::size_t>(kHistogramCount + kStudyHistogramCount))
      return;
   for (int k = 0; k < kEfficiencyMapCount; ++k) {
      fill_map(kEfficiencyMaps[k], f, *h[kHistogramCount + 2 * k]);
      if (f.matched)
         fill_map(kEfficiencyMaps[k], f, *h[kHistogramCount + 2 * k + 1]);
   }
   if (!f.matched)
      return;
   const std::size_t first = kHistogramCount + 2 * kEfficiencyMapCount;
   h[first + kResolutionAngle]->Fill(f.angle);
   static_cast<TH2 &>(*h[first + kResolutionDeltaE]).Fill(f.truth_e, f.reco_e - f.truth_e);
   static_cast<TH2 &>(*h[first + kResolutionRelative]).Fill(f.truth_e, (f.reco_e - f.truth_e) / f.truth_e);
}

TEfficiency *efficiency_map(const Histograms &h, int k)
{
   if (k < 0 || k >= kEfficiencyMapCount || h.size() < static_cast<std::size_t>(kHistogramCount + kStudyHistogramCount))
      return nullptr;
   const TDirectory::TContext unattached{nullptr};
   auto *e = new TEfficiency(*h[kHistogramCount + 2 * k + 1], *h[kHistogramCount + 2 * k]);
   e->SetName(kEfficiencyMaps[k].name);
   e->SetTitle(kEfficiencyMaps[k].title);
   e->SetStatisticOption(TEfficiency::kFCP); // Clopper-Pearson, as the figures give it
   e->SetDirectory(nullptr);
   return e;
}

const char *efficiency_map_name(int k)
{
   return k >= 0 && k < kEfficiencyMapCount ? kEfficiencyMaps[k].name : "";
}

const char *study_histogram_name(int k)
{
   static const std::vector<std::string> names = [] {
      Histograms h;
      book_study(h);
      std::vector<std::string> out;
      for (const auto &one : h)
         out.push_back(one->GetName());
      return out;
   }();
   return k >= 0 && k < kStudyHistogramCount ? names[k].c_str() : "";
}

} // namespace vostrel_impl

#endif
