#include "finish.h"
#include "results_names.h"
#include "run_error.h"
#include "scratch.h"

#include "../display/display.h"

#include <TCanvas.h>
#include <TEfficiency.h>
#include <TH1.h>
#include <TROOT.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace vostrel_impl {

namespace {

constexpr const char *kPlotTypes[] = {"png", "pdf"};

std::string os_error_text(const std::string &what, const std::string &path)
{
   return what + " " + path + ": " + std::strerror(errno);
}

// Whatever a finish that did not complete leaves: the temporary results file, the plots' scratch
// folder, and the plots' folder when this finish made it and it stayed empty.
struct Leftovers {
   std::string part, scratch, made;
   mutable int held = -1; // the scratch folder's lock
   void remove() const
   {
      std::error_code ignored;
      if (!part.empty())
         std::filesystem::remove(part, ignored);
      if (!scratch.empty())
         remove_scratch(scratch);
      let_go(held);
      if (!made.empty() && std::filesystem::is_empty(made, ignored))
         std::filesystem::remove(made, ignored);
   }
};

EfficiencyPlots drawn(const ChunkResult &total, bool canvases)
{
   gROOT->cd();
   const EfficiencyPlots plots = canvases ? draw_results(drawn_histograms(total)) : dress_results(drawn_histograms(total));
   plots.ratio->SetDirectory(nullptr);
   plots.efficiency->SetName(kEfficiencyName);
   plots.efficiency->SetTitle(kEfficiencyTitle);
   return plots;
}

void save_plots(const std::string &scratch, CtrlC &c)
{
   for (const std::string &path : plot_files(scratch)) {
      check(c);
      const std::string name = std::filesystem::path(path).stem();
      auto *canvas = static_cast<TCanvas *>(gROOT->GetListOfCanvases()->FindObject(name.c_str()));
      if (!canvas)
         throw RunError("the display drew no canvas " + name);
      canvas->SaveAs(path.c_str());
      if (std::filesystem::file_size(path) == 0)
         throw RunError("cannot write the plot " + path);
   }
}

void put_in_place(const std::string &from, const std::string &to)
{
   if (std::rename(from.c_str(), to.c_str()) != 0)
      throw RunError(os_error_text("cannot put in place", to));
}

} // namespace

std::vector<std::string> plot_files(const std::string &folder)
{
   std::vector<std::string> files;
   for (int k = 0; k < kCanvasCount; ++k)
      for (const char *type : kPlotTypes)
         files.push_back(folder + "/" + canvas_name(k) + "." + type);
   return files;
}

void finish_run(const std::string &output, const std::string &plots, const ChunkResult &total,
                const ResultsRecord &record, const std::string &version, CtrlC &c)
{
   check(c);
   const EfficiencyPlots made = drawn(total, !plots.empty());
   Leftovers left;
   const OnEnd removed(c, [&left] { left.remove(); });
   // each made and noted at once: an end from Ctrl-C finds it noted, or nothing made
   under(c, [&] {
      if (!output.empty()) {
         left.part = temporary_results_path(output);
         clear_dead_part(left.part); // the output's lock is this run's
      }
      if (plots.empty())
         return;
      std::error_code error;
      if (!std::filesystem::is_directory(plots)) {
         if (!std::filesystem::create_directories(plots, error) && error)
            throw RunError("--plots " + plots + ": " + error.message());
         left.made = plots;
      }
      clear_dead_scratch(plots, kPlotsPrefix, false);
      left.scratch = held_scratch(plots, kPlotsPrefix, left.held);
      if (left.scratch.empty())
         throw RunError(os_error_text("cannot make a folder in", plots));
   });
   if (!output.empty())
      write_results_file(left.part, total, *made.ratio, *made.efficiency, record, version);
   if (!plots.empty())
      save_plots(left.scratch, c);
   Commit commit(c);
   if (!plots.empty())
      for (const std::string &path : plot_files(plots))
         put_in_place(left.scratch + "/" + std::filesystem::path(path).filename().string(), path);
   left.made.clear();
   if (!output.empty())
      put_in_place(left.part, output);
   commit.done();
}

} // namespace vostrel_impl
