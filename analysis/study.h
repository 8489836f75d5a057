// The efficiency study of a full-statistics run, beside the module's seven histograms (which it
// leaves as they are): the matching efficiency against the true electron's energy, direction and
// vertex, and the resolution of what is matched, filled from the same entries and the same
// decisions as the module's counts. Each map is a pair of histograms (the counted truth
// electrons, the matched ones) that merge exactly; the command writes it as a TEfficiency.
#ifndef VOSTREL_STUDY_H
#define VOSTREL_STUDY_H

#include "../selection/selection.h"
#include "histograms.h"

#include <TLorentzVector.h>
#include <TMath.h>

#include <memory>
#include <string>
#include <vector>

class TEfficiency;
class TH1;

namespace vostrel_impl {

// What of the true electron a map is drawn against.
enum TruthQuantity { kTrueEnergy, kTrueTheta, kTrueThetaX, kTruePhi, kTrueX, kTrueY, kTrueZ, kNoQuantity };

struct EfficiencyMap {
   const char *name;  // of the TEfficiency; its histograms are NAME_total and NAME_passed
   const char *title; // "title;x axis;y axis"
   TruthQuantity x;
   int nx;
   double xlow, xhigh;
   TruthQuantity y; // kNoQuantity: a map in one dimension
   int ny;
   double ylow, yhigh;
};

// The box's own edges bound the vertex maps.
constexpr EfficiencyMap kEfficiencyMaps[] = {
   {"efficiency_e", "matching efficiency;E^{truth} [GeV];efficiency", kTrueEnergy, 40, 0, 4, kNoQuantity, 0, 0, 0},
   {"efficiency_theta", "matching efficiency;#theta^{truth} to z [rad];efficiency", kTrueTheta, 36, 0, TMath::Pi(),
    kNoQuantity, 0, 0, 0},
   {"efficiency_theta_x", "matching efficiency;#theta_{x}^{truth} to x [rad];efficiency", kTrueThetaX, 36, 0,
    TMath::Pi(), kNoQuantity, 0, 0, 0},
   {"efficiency_phi", "matching efficiency;#phi^{truth} [rad];efficiency", kTruePhi, 36, -TMath::Pi(), TMath::Pi(),
    kNoQuantity, 0, 0, 0},
   {"efficiency_x", "matching efficiency;x^{truth} [cm];efficiency", kTrueX, 42, kNominalBox.x_low, kNominalBox.x_high, kNoQuantity, 0, 0, 0},
   {"efficiency_y", "matching efficiency;y^{truth} [cm];efficiency", kTrueY, 31, kNominalBox.y_low, kNominalBox.y_high, kNoQuantity, 0, 0, 0},
   {"efficiency_z", "matching efficiency;z^{truth} [cm];efficiency", kTrueZ, 40, kNominalBox.z_low, kNominalBox.z_high, kNoQuantity, 0, 0, 0},
   {"efficiency_e_theta", "matching efficiency;E^{truth} [GeV];#theta^{truth} to z [rad];efficiency", kTrueEnergy,
    20, 0, 4, kTrueTheta, 18, 0, TMath::Pi()},
};
constexpr int kEfficiencyMapCount = sizeof kEfficiencyMaps / sizeof kEfficiencyMaps[0];

// Filled by the matched pairs: bins fine enough for the core of each (the module's own
// h_dtheta_theta has 63 mrad bins, two of them filled on the toy sample).
enum ResolutionId { kResolutionAngle, kResolutionDeltaE, kResolutionRelative, kResolutionCount };
struct ResolutionHistogram {
   ResolutionId id;
   const char *name;
   const char *title;
   int nx;
   double xlow, xhigh;
   int ny; // 0: one dimension
   double ylow, yhigh;
};
constexpr ResolutionHistogram kResolutions[kResolutionCount] = {
   {kResolutionAngle, "resolution_angle", "opening angle of matched pairs;#delta#theta [rad];pairs", 100, 0, 0.1, 0,
    0, 0},
   {kResolutionDeltaE, "resolution_de_e", "energy difference against true energy;E^{truth} [GeV];"
                                          "E^{reco}-E^{truth} [GeV]",
    20, 0, 4, 200, -1, 1},
   {kResolutionRelative, "resolution_de_over_e", "relative energy difference against true energy;E^{truth} [GeV];"
                                                 "(E^{reco}-E^{truth})/E^{truth}",
    20, 0, 4, 200, -0.5, 0.5},
};

// The study's histograms as a chunk holds them, after its seven: each map's total and passed,
// then the resolutions. Appended to `into`, in no directory.
constexpr int kStudyHistogramCount = 2 * kEfficiencyMapCount + kResolutionCount;
// Where a chunk's histograms hold map k's counted truth electrons and matched ones, and a resolution.
constexpr std::size_t map_total_at(int k)
{
   return kHistogramCount + 2 * k;
}
constexpr std::size_t map_passed_at(int k)
{
   return map_total_at(k) + 1;
}
constexpr std::size_t resolution_at(ResolutionId r)
{
   return kHistogramCount + 2 * kEfficiencyMapCount + r;
}
using Histograms = std::vector<std::unique_ptr<TH1>>;
void book_study(Histograms &into);

// What an analysed entry gives the study: the true electron of a counted entry, and for a
// matched pair its energy difference and opening angle.
struct StudyFill {
   bool counted, matched;
   const TLorentzVector &vertex, &momentum; // the true electron's, as the entry's fills hold them
   double truth_e, reco_e, angle;
};
void fill_study(const StudyFill &f, const Histograms &h);

// The map `k` of a chunk's histograms `h` as a TEfficiency of its name and title, in no
// directory; null for k out of range, or for histograms without the study.
TEfficiency *efficiency_map(const Histograms &h, int k);

// A systematic variation: the analysis's choices otherwise made, evaluated on every entry of the
// same pass beside the nominal ones. Its box lies within the nominal box, the only events whose
// reco collection a pass reads.
struct Variation {
   std::string name;
   FiducialBox box = kNominalBox;
   MatchWindows windows = kNominalWindows;
};

// "NAME=KEY:VALUE,KEY:VALUE...": the keys are those of MatchWindows (x_bias, x, y, z, theta,
// phi) and of FiducialBox (x_low, x_high, y_low, y_high, z_low, z_high); a key not given keeps
// its nominal value. False, with why in `error`, for text of another form.
bool parse_variation(const std::string &text, Variation &v, std::string &error);

// Every value of a variation, as text that parse_variation reads back to the same variation.
std::string variation_text(const Variation &v);

// What a variation adds to a chunk's histograms after the study: its counts (in the box, truth
// e, reco e, gate open, matched; a bin each) and its efficiency against true energy, as the pair
// VARIATION_e_total, VARIATION_e_passed; each named with the prefix below and the variation's name.
constexpr int kVariationCounts = 5;
enum VariationCount { kVariationInBox, kVariationTruthE, kVariationRecoE, kVariationGate, kVariationMatched };
enum VariationHistogram { kVariationCountsHistogram, kVariationTruthHistogram, kVariationMatchedHistogram };
constexpr int kHistogramsPerVariation = 3;
constexpr const char *kVariationPrefix = "variation_";
// Where a chunk's histograms hold variation v's histogram `which`.
constexpr std::size_t variation_at(std::size_t v, VariationHistogram which)
{
   return kHistogramCount + kStudyHistogramCount + v * kHistogramsPerVariation + which;
}
void book_variations(const std::vector<Variation> &variations, Histograms &into);
void fill_variations(const std::vector<Variation> &variations, const SelectedElectron &truth,
                     const SelectedElectron &reco, const Histograms &h);

// The variations from their texts, one a line; false, with why in `error`, for a bad one or a
// name given twice.
bool parse_variations(const std::string &lines, std::vector<Variation> &out, std::string &error);

} // namespace vostrel_impl

#endif
