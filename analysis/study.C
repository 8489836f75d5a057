// The efficiency study's histograms: booked from their tables, filled per analysed entry.
#ifndef VOSTREL_STUDY_C
#define VOSTREL_STUDY_C

#include "study.h"
#include "cuts.h"

#include "../selection/selection.h"

#include <TDirectory.h>
#include <TEfficiency.h>
#include <TH2.h>
#include <TString.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace vostrel_impl {

// The study's histograms are a chunk's: double precision, in no directory.
TH1 *book_double(const char *name, const char *title, int nx, double xlow, double xhigh, int ny, double ylow,
                 double yhigh)
{
   TH1 *h = book_binned(name, title, nx, xlow, xhigh, ny, ylow, yhigh, Precision::kDouble);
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

// The true electron's quantities, each once: the maps share them, and most cost an arc tangent.
struct TruthQuantities {
   double value[kNoQuantity];
};

TruthQuantities truth_quantities(const StudyFill &f)
{
   TruthQuantities q;
   for (int k = 0; k < kNoQuantity; ++k)
      q.value[k] = truth_quantity(static_cast<TruthQuantity>(k), f);
   return q;
}

void fill_map(const EfficiencyMap &m, const TruthQuantities &q, TH1 &h)
{
   if (m.y == kNoQuantity)
      h.Fill(q.value[m.x]);
   else
      static_cast<TH2 &>(h).Fill(q.value[m.x], q.value[m.y]);
}

void fill_study(const StudyFill &f, const Histograms &h)
{
   if (!f.counted || h.size() < static_cast<std::size_t>(kHistogramCount + kStudyHistogramCount))
      return;
   const TruthQuantities q = truth_quantities(f);
   for (int k = 0; k < kEfficiencyMapCount; ++k) {
      fill_map(kEfficiencyMaps[k], q, *h[map_total_at(k)]);
      if (f.matched)
         fill_map(kEfficiencyMaps[k], q, *h[map_passed_at(k)]);
   }
   if (!f.matched)
      return;
   h[resolution_at(kResolutionAngle)]->Fill(f.angle);
   static_cast<TH2 &>(*h[resolution_at(kResolutionDeltaE)]).Fill(f.truth_e, f.reco_e - f.truth_e);
   static_cast<TH2 &>(*h[resolution_at(kResolutionRelative)]).Fill(f.truth_e, (f.reco_e - f.truth_e) / f.truth_e);
}

TEfficiency *efficiency_map(const Histograms &h, int k)
{
   if (k < 0 || k >= kEfficiencyMapCount || h.size() < static_cast<std::size_t>(kHistogramCount + kStudyHistogramCount))
      return nullptr;
   const TDirectory::TContext unattached{nullptr};
   auto *e = new TEfficiency(*h[map_passed_at(k)], *h[map_total_at(k)]);
   e->SetName(kEfficiencyMaps[k].name);
   e->SetTitle(kEfficiencyMaps[k].title);
   e->SetStatisticOption(TEfficiency::kFCP); // Clopper-Pearson, as the figures give it
   e->SetDirectory(nullptr);
   return e;
}

namespace {

// The keys of a variation, in the order that its text gives them: the windows, then the box.
constexpr const char *kVariationKeys[] = {"x_bias", "x",      "y",     "z",      "theta", "phi",
                                          "x_low",  "x_high", "y_low", "y_high", "z_low", "z_high"};

double *value_of(Variation &v, const std::string &key)
{
   MatchWindows &w = v.windows;
   FiducialBox &b = v.box;
   double *values[] = {&w.x_bias, &w.x,      &w.y,     &w.z,      &w.theta, &w.phi,
                       &b.x_low,  &b.x_high, &b.y_low, &b.y_high, &b.z_low, &b.z_high};
   static_assert(std::size(values) == std::size(kVariationKeys));
   for (std::size_t k = 0; k < std::size(values); ++k)
      if (key == kVariationKeys[k])
         return values[k];
   return nullptr;
}

std::string variation_keys()
{
   std::string keys;
   for (const char *key : kVariationKeys)
      keys += std::string(keys.empty() ? "" : ", ") + key;
   return keys;
}

} // namespace

bool parse_variation(const std::string &text, Variation &v, std::string &error)
{
   v = Variation{};
   const std::size_t eq = text.find('=');
   v.name = text.substr(0, eq);
   const char *allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
   const bool named = !v.name.empty() && v.name.find_first_not_of(allowed) == std::string::npos;
   if (eq == std::string::npos || !named || v.name == "nominal") {
      error = "a variation is NAME=KEY:VALUE,... with a NAME of letters, digits, _ and - (not nominal)";
      return false;
   }
   std::size_t at = eq + 1;
   while (at <= text.size()) {
      const std::size_t end = std::min(text.find(',', at), text.size());
      const std::string item = text.substr(at, end - at);
      const std::size_t colon = item.find(':');
      double *value = colon == std::string::npos ? nullptr : value_of(v, item.substr(0, colon));
      char *stop = nullptr;
      const std::string number = colon == std::string::npos ? "" : item.substr(colon + 1);
      const double parsed = number.empty() ? 0 : std::strtod(number.c_str(), &stop);
      if (!value || number.empty() || *stop || !std::isfinite(parsed)) {
         error = "\"" + item + "\" is no KEY:VALUE with a KEY of " + variation_keys() + " and a finite number";
         return false;
      }
      *value = parsed;
      at = end + 1;
   }
   const FiducialBox &b = v.box, &n = kNominalBox;
   if (b.x_low < n.x_low || b.x_high > n.x_high || b.y_low < n.y_low || b.y_high > n.y_high || b.z_low < n.z_low ||
       b.z_high > n.z_high || !(b.x_low < b.x_high && b.y_low < b.y_high && b.z_low < b.z_high)) {
      error = Form("its box must lie within the nominal one (%g < x < %g, %g < y < %g, %g < z < %g) and hold "
                   "something: a pass reads the reco collection of the events in that box alone",
                   n.x_low, n.x_high, n.y_low, n.y_high, n.z_low, n.z_high);
      return false;
   }
   const MatchWindows &w = v.windows;
   if (!(w.x >= 0 && w.y >= 0 && w.z >= 0 && w.theta >= 0 && w.phi >= 0)) {
      error = "its windows' half-widths must not be negative";
      return false;
   }
   return true;
}

std::string variation_text(const Variation &v)
{
   std::string text = v.name + "=";
   Variation copy = v;
   for (const char *key : kVariationKeys) {
      char number[32];
      std::snprintf(number, sizeof number, "%.17g", *value_of(copy, key));
      text += std::string(text.back() == '=' ? "" : ",") + key + ":" + number;
   }
   return text;
}

bool parse_variations(const std::string &lines, std::vector<Variation> &out, std::string &error)
{
   out.clear();
   std::size_t at = 0;
   while (at < lines.size()) {
      const std::size_t end = std::min(lines.find('\n', at), lines.size());
      Variation v;
      if (!parse_variation(lines.substr(at, end - at), v, error)) {
         error = lines.substr(at, end - at) + ": " + error;
         return false;
      }
      for (const Variation &seen : out)
         if (seen.name == v.name) {
            error = v.name + ": named twice";
            return false;
         }
      out.push_back(v);
      at = end + 1;
   }
   return true;
}

void book_variations(const std::vector<Variation> &variations, Histograms &into)
{
   for (const Variation &v : variations) {
      TH1 *counts = book_double((kVariationPrefix + v.name + "_counts").c_str(), variation_text(v).c_str(),
                                kVariationCounts, 0, kVariationCounts, 0, 0, 0);
      // the rows of the cut flow from the box on, as it labels them
      static_assert(kCutInBox + kVariationCounts == kCutCount, "a variation counts the cut flow's rows from the box on");
      for (int k = 0; k < kVariationCounts; ++k)
         counts->GetXaxis()->SetBinLabel(k + 1, kCutRows[kCutInBox + k].label);
      into.emplace_back(counts);
      const EfficiencyMap &e = kEfficiencyMaps[0];
      for (const char *which : {"_e_total", "_e_passed"})
         into.emplace_back(
            book_double((kVariationPrefix + v.name + which).c_str(), e.title, e.nx, e.xlow, e.xhigh, 0, 0, 0));
   }
}

void fill_variations(const std::vector<Variation> &variations, const SelectedElectron &truth,
                     const SelectedElectron &reco, const Histograms &h)
{
   if (h.size() < variation_at(variations.size(), kVariationCountsHistogram))
      return;
   for (std::size_t k = 0; k < variations.size(); ++k) {
      const Variation &v = variations[k];
      TH1 &counts = *h[variation_at(k, kVariationCountsHistogram)];
      TH1 &total = *h[variation_at(k, kVariationTruthHistogram)];
      TH1 &passed = *h[variation_at(k, kVariationMatchedHistogram)];
      if (!in_box(truth.vertex, v.box))
         continue;
      const PairDecision d = decide_pair(truth, reco, v.windows);
      const bool rows[kVariationCounts] = {true, d.truth_counted, d.reco_counted, d.gate_open, d.matched};
      for (int k = 0; k < kVariationCounts; ++k)
         if (rows[k])
            counts.Fill(k + 0.5);
      if (d.truth_counted)
         total.Fill(truth.momentum.E());
      if (d.matched)
         passed.Fill(truth.momentum.E());
   }
}

} // namespace vostrel_impl

#endif
