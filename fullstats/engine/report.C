#include "report.h"

#include <TEfficiency.h>
#include <TH1.h>

#include <algorithm>
#include <cstdio>

namespace vostrel_impl {

namespace {

std::string cut_flow_lines(const ChunkResult &total, const ResultsRecord &record)
{
   const Long64_t taken = files_from_checkpoint(record);
   std::string text = "cut flow over " + std::to_string(files_counted(record)) + " file(s)" +
                      (taken ? ", " + std::to_string(taken) + " of them from the checkpoint:" : ":") + "\n";
   int width = 0;
   for (const CutRow &row : kCutRows)
      width = std::max(width, static_cast<int>(std::string(row.label).size()));
   for (int k = 0; k < kCutCount; ++k) {
      char line[256];
      std::snprintf(line, sizeof line, "  %-*s  %12lld\n", width, kCutRows[k].label,
                    static_cast<long long>(total.cuts[k]));
      text += line;
   }
   if (record.skipped_names.empty())
      return text;
   text += "files skipped: " + std::to_string(record.skipped_names.size()) + "\n";
   for (std::size_t k = 0; k < record.skipped_names.size(); ++k)
      text += "  " + record.skipped_names[k] + ": " +
              (k < record.skipped_reasons.size() ? record.skipped_reasons[k] : std::string()) + "\n";
   return text;
}

std::string variation_lines(const ChunkResult &total)
{
   std::string text;
   for (std::size_t k = 0; k < total.variations.size(); ++k) {
      const TH1 &counts = *total.histograms.at(variation_at(k, kVariationCountsHistogram));
      const auto count = [&counts](VariationCount c) {
         return std::to_string(static_cast<long long>(counts.GetBinContent(c + 1)));
      };
      text += "variation " + total.variations[k].name + ": truth e: " + count(kVariationTruthE) +
              "; reco e: " + count(kVariationRecoE) + "; matched: " + count(kVariationMatched) + "\n";
   }
   return text;
}

// Matched over the truth electrons that count, with the 68.3 % Clopper-Pearson interval that the
// figures draw.
std::string efficiency_line(const ChunkResult &total)
{
   const Long64_t all = total.cuts[kCutTruthE], matched = total.cuts[kCutMatched];
   if (all <= 0)
      return "efficiency: no truth electron to match\n";
   char line[256];
   std::snprintf(line, sizeof line, "efficiency: %lld matched of %lld = %.4f (68.3%% interval %.4f to %.4f)\n",
                 static_cast<long long>(matched), static_cast<long long>(all), double(matched) / double(all),
                 TEfficiency::ClopperPearson(all, matched, 0.683, false),
                 TEfficiency::ClopperPearson(all, matched, 0.683, true));
   return line;
}

} // namespace

std::string kept_line(const Kept &kept)
{
   std::string text;
   for (const auto &[what, where] : {std::pair{"results", &kept.results}, std::pair{"plots", &kept.plots},
                                     std::pair{"copies", &kept.copies}, std::pair{"checkpoint", &kept.checkpoint}})
      if (!where->empty())
         text += std::string(text.empty() ? "" : "; ") + what + " " + *where;
   if (text.empty())
      return "written: nothing (--output FILE keeps the results, --plots DIR the canvases)";
   return "written: " + text;
}

std::string run_report(const ChunkResult &total, const ResultsRecord &record)
{
   return cut_flow_lines(total, record) + variation_lines(total) + efficiency_line(total) +
          summary_line(total.cuts[kCutTruthE], total.cuts[kCutRecoE]) + "\n";
}

} // namespace vostrel_impl
