#include "finish.h"
#include "own_files.h"
#include "paths.h"
#include "results_names.h"
#include "run_error.h"
#include "scratch.h"

#include "../../analysis/literal_names.h"
#include "../../display/display.h"

#include <TCanvas.h>
#include <TEfficiency.h>
#include <TH1.h>
#include <TROOT.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vostrel_impl {

namespace {

constexpr const char *kPlotTypes[] = {"png", "pdf"};
constexpr std::size_t kPlotLimit = std::size_t(1) << 30; // far beyond any canvas

std::string os_error_text(const std::string &what, const std::string &path)
{
   return what + " " + path + ": " + std::strerror(errno);
}

// Whatever a finish that did not complete leaves: the results' folder, the plots' scratch folder,
// and the plots' folder when this finish made it and it stayed empty.
struct Leftovers {
   std::string part, scratch, made;
   mutable int held = -1; // the scratch folder's lock
   void remove() const
   {
      std::error_code ignored;
      if (!part.empty())
         std::filesystem::remove_all(part, ignored);
      if (!scratch.empty())
         remove_scratch(scratch);
      let_go(held);
      if (!made.empty() && std::filesystem::is_empty(made, ignored))
         std::filesystem::remove(made, ignored);
   }
};

// OUTPUT.part, a folder of this command's own in which the results are written: made anew, or
// taken over from a command on this output that was killed (the lock is this command's now).
void make_results_folder(const std::string &part, const std::string &output)
{
   if (exists(part, true) && not_own_leftover(part).empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(part, ignored);
   }
   if (::mkdir(part.c_str(), 0700) != 0)
      throw RunError("--output " + output + ": cannot make the folder " + part + " that its results are written in: " +
                     (errno == EEXIST ? "something else is there; it is left as it is" : std::strerror(errno)));
}

// Why the plot `path` is not whole, as its format ends a file (a PNG's IEND record, a PDF's
// %%EOF), or why it cannot be made durable: a full disk cuts a plot short without a word from
// the framework. Empty for a whole one.
std::string not_whole(const std::string &path, const std::string &type)
{
   std::vector<unsigned char> bytes;
   std::string why;
   if (!read_own_file(path, kPlotLimit, bytes, why))
      return why.empty() ? "it was not made" : why;
   const auto text = [&](std::size_t at, std::size_t n) {
      return std::string(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
   };
   static const std::string png_start = "\x89PNG\r\n\x1a\n", png_end = std::string("IEND\xae\x42\x60\x82", 8);
   bool whole = false;
   if (type == ".png")
      whole = bytes.size() >= 20 && text(0, 8) == png_start && text(bytes.size() - 8, 8) == png_end;
   else if (type == ".pdf") {
      const std::size_t tail = std::min<std::size_t>(bytes.size(), 32);
      whole = bytes.size() > 5 && text(0, 5) == "%PDF-" && text(bytes.size() - tail, tail).find("%%EOF") != std::string::npos;
   }
   if (!whole)
      return "it was cut short (" + std::to_string(bytes.size()) + " bytes; a full disk?)";
   const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
   const bool synced = fd >= 0 && ::fsync(fd) == 0;
   const int error = errno;
   if (fd >= 0)
      ::close(fd);
   return synced ? "" : std::strerror(error);
}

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
      canvas->SaveAs(LiteralName(path.c_str(), true).name.c_str());
      if (const std::string why = not_whole(path, std::filesystem::path(path).extension()); !why.empty())
         throw RunError("cannot write the plot " + std::filesystem::path(path).filename().string() + " in " +
                        std::filesystem::path(path).parent_path().string() + ": " + why);
   }
}

void placed(const std::string &from, const std::string &to)
{
   if (const std::string why = put_in_place(from, to); !why.empty())
      throw RunError("cannot put in place " + to + ": " + why);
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
         // a killed run's folder, this user's, is taken over: the output's lock is this run's
         make_results_folder(temporary_results_path(output), output);
         left.part = temporary_results_path(output);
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
   const std::string results = join_path(left.part, kResultsInFolder);
   if (!output.empty())
      write_results_file(results, total, *made.ratio, *made.efficiency, record, version);
   if (!plots.empty())
      save_plots(left.scratch, c);
   Commit commit(c);
   if (!plots.empty())
      for (const std::string &path : plot_files(plots))
         placed(left.scratch + "/" + std::filesystem::path(path).filename().string(), path);
   left.made.clear();
   if (!output.empty())
      placed(results, output);
   commit.done();
}

} // namespace vostrel_impl
