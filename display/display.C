// Result display: the five canvases of a run.
#include "display.h"

#include <TCanvas.h>
#include <TEfficiency.h>
#include <TH1.h>
#include <TH2.h>

namespace vostrel_impl {

// A canvas of the given name (also its title); it becomes the pad that the next Draw uses.
TCanvas *new_canvas(const char *name, bool grid)
{
   auto *canvas = new TCanvas(name, name, 1);
   if (grid)
      canvas->SetGrid();
   return canvas;
}

void dress_spectra(TH1 &all, TH1 &matched)
{
   all.SetLineColor(kBlack);
   all.SetLineWidth(2);
   all.SetTitle(";E^{truth} [GeV]");
   matched.SetLineColor(kRed);
   matched.SetLineWidth(2);
}

// Efficiency against true energy: the bin-by-bin ratio, and the TEfficiency whose points and
// binomial errors go on top of it. Passed and total are the matched and all-electron spectra.
EfficiencyPlots make_efficiency(TH1 &all, TH1 &matched)
{
   auto *ratio = static_cast<TH1 *>(matched.Clone("h_truth_e_ratio"));
   ratio->Divide(&all);
   ratio->SetLineColor(kRed);
   ratio->SetLineWidth(2);
   ratio->SetTitle(";E^{truth} [GeV];Efficiency");
   ratio->SetStats(kFALSE);

   auto *efficiency = new TEfficiency(matched, all);
   efficiency->SetMarkerStyle(kFullCircle);
   efficiency->SetTitle(";E^{truth} [GeV];Efficiency");
   return {ratio, efficiency};
}

EfficiencyPlots dress_results(const DrawnHistograms &h)
{
   dress_spectra(*h.truth_e_all, *h.truth_e_match);
   const EfficiencyPlots efficiency = make_efficiency(*h.truth_e_all, *h.truth_e_match);
   h.reco_v_truth->SetTitle(";E^{truth} [GeV];E^{reco} [GeV]");
   h.reco_m_truth->SetTitle(";E^{reco}-E^{truth} [GeV]");
   h.dtheta_theta->SetTitle("; #theta; #delta #theta");
   return efficiency;
}

const char *canvas_name(int id)
{
   return id >= 0 && id < kCanvasCount ? kCanvasNames[id] : "";
}

void draw_alone(const char *canvas, TH1 &histogram, const char *option)
{
   new_canvas(canvas, true);
   histogram.Draw(option);
}

EfficiencyPlots draw_results(const DrawnHistograms &h)
{
   const EfficiencyPlots efficiency = dress_results(h);
   new_canvas(kCanvasNames[kCanvasSpectra], false);
   h.truth_e_all->Draw("");
   h.truth_e_match->Draw("same");
   new_canvas(kCanvasNames[kCanvasEfficiency], true);
   efficiency.ratio->Draw("");
   efficiency.efficiency->Draw("p,same");
   draw_alone(kCanvasNames[kCanvasResponse2D], *h.reco_v_truth, "colz");
   draw_alone(kCanvasNames[kCanvasResponse], *h.reco_m_truth, "");
   draw_alone(kCanvasNames[kCanvasDeviation], *h.dtheta_theta, "");
   return efficiency;
}

} // namespace vostrel_impl
