// Result display: the five canvases of a run.
#include "display.h"

#include <TCanvas.h>
#include <TEfficiency.h>
#include <TH1.h>
#include <TH2.h>

// A canvas of the given name (also its title); it becomes the pad that the next Draw uses.
TCanvas *new_canvas(const char *name, bool grid)
{
   auto *canvas = new TCanvas(name, name, 1);
   if (grid)
      canvas->SetGrid();
   return canvas;
}

void draw_spectra(TH1 &all, TH1 &matched)
{
   new_canvas("c0", false);
   all.SetLineColor(kBlack);
   all.SetLineWidth(2);
   all.SetTitle(";E^{truth} [GeV]");
   all.Draw("");
   matched.SetLineColor(kRed);
   matched.SetLineWidth(2);
   matched.Draw("same");
}

// Efficiency against true energy: the bin-by-bin ratio, with the TEfficiency's points and
// binomial errors on top. Passed and total are the matched and all-electron spectra.
EfficiencyPlots draw_efficiency(TH1 &all, TH1 &matched)
{
   auto *ratio = static_cast<TH1 *>(matched.Clone("h_truth_e_ratio"));
   ratio->Divide(&all);

   new_canvas("c1", true);
   ratio->SetLineColor(kRed);
   ratio->SetLineWidth(2);
   ratio->SetTitle(";E^{truth} [GeV];Efficiency");
   ratio->SetStats(kFALSE);
   ratio->Draw("");

   auto *efficiency = new TEfficiency(matched, all);
   efficiency->SetMarkerStyle(kFullCircle);
   efficiency->SetTitle(";E^{truth} [GeV];Efficiency");
   efficiency->Draw("p,same");
   return {ratio, efficiency};
}

void draw_alone(const char *canvas, TH1 &histogram, const char *title, const char *option)
{
   new_canvas(canvas, true);
   histogram.SetTitle(title);
   histogram.Draw(option);
}

EfficiencyPlots draw_results(const DrawnHistograms &h)
{
   draw_spectra(*h.truth_e_all, *h.truth_e_match);
   const EfficiencyPlots efficiency = draw_efficiency(*h.truth_e_all, *h.truth_e_match);
   draw_alone("c2", *h.reco_v_truth, ";E^{truth} [GeV];E^{reco} [GeV]", "colz");
   draw_alone("c3", *h.reco_m_truth, ";E^{reco}-E^{truth} [GeV]", "");
   draw_alone("c6", *h.dtheta_theta, "; #theta; #delta #theta", "");
   return efficiency;
}
