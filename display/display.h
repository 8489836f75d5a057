// Result display: the five canvases of a run.
#ifndef VOSTREL_DISPLAY_H
#define VOSTREL_DISPLAY_H

class TEfficiency;
class TH1;
class TH2;

namespace vostrel_impl {

// The five histograms that are drawn, in single or double precision alike.
struct DrawnHistograms {
   TH1 *truth_e_all;
   TH1 *truth_e_match;
   TH2 *reco_v_truth;
   TH1 *reco_m_truth;
   TH2 *dtheta_theta;
};

// What the display makes besides the canvases: the ratio "h_truth_e_ratio" and the efficiency.
struct EfficiencyPlots {
   TH1 *ratio;
   TEfficiency *efficiency;
};

// The canvases that draw_results makes, in that order.
enum CanvasId { kCanvasSpectra, kCanvasEfficiency, kCanvasResponse2D, kCanvasResponse, kCanvasDeviation, kCanvasCount };
constexpr const char *kCanvasNames[kCanvasCount] = {"c0", "c1", "c2", "c3", "c6"};

// For the interpreter and Python ("" out of range).
const char *canvas_name(int id);

// The titles and styles that the display gives the histograms, and the ratio and efficiency made
// from them, without drawing anything.
EfficiencyPlots dress_results(const DrawnHistograms &histograms);

// Draws the spectra, the efficiency, the energy response and the angular deviation on the
// canvases of kCanvasNames. Everything made here is left to the framework.
EfficiencyPlots draw_results(const DrawnHistograms &histograms);

} // namespace vostrel_impl

#endif
