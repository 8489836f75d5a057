#include "destinations.h"
#include "own_files.h"
#include "checkpoint.h"
#include "copies.h"
#include "paths.h"
#include "results_file.h"
#include "run_error.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace vostrel_impl {

void writable_folder(const std::string &folder, const std::string &what)
{
   if (!is_folder(folder))
      throw RunError(what + ": the folder " + folder + " does not exist");
   if (::access(folder.c_str(), W_OK | X_OK) != 0)
      throw RunError(what + ": the folder " + folder + " is not writable");
}

// The results file of a run (--output) or of a merge (--merge), with its temporary name: no
// input, no plot, no folder, in a folder that takes it, and no file of somebody else's.
void check_results_file(const Destinations &d, const std::set<std::string> &inputs, const std::set<std::string> &plots)
{
   const std::string what = (d.merging ? "--merge " : "--output ") + d.output;
   const std::string among = d.merging ? "the results to merge" : "the inputs";
   const std::string real = real_path(d.output), temporary = temporary_results_path(d.output);
   if (inputs.count(real))
      throw RunError(what + " is one of " + among);
   if (inputs.count(real_path(temporary)))
      throw RunError(what + ": its temporary file " + temporary + " is one of " + among);
   if (plots.count(real))
      throw RunError(what + " is one of the plots");
   if (is_folder(real))
      throw RunError(what + " is a folder");
   writable_folder(parent_of(real), what);
   // a link is neither written through nor replaced: either would surprise someone
   if (const std::string why = not_replaceable(d.output); !why.empty())
      throw RunError(what + " " + why + (why == "is a symbolic link" ? " (to " + real + ")" : "") +
                     "; it is left as it is: give the file itself, or another name");
   if (const std::string why = not_own_leftover(temporary); !why.empty())
      throw RunError(what + ": " + temporary + ", where its results are written before they are renamed into place, " +
                     why + "; it is left as it is");
   if (d.merging && exists(d.output, true) && !d.force) // as hadd without -f: OUT comes first, and is made anew
      throw RunError(what + " exists and is none of the results to merge; --force replaces it (OUT comes first, "
                            "then the results to merge)");
   if (exists(real, true) && !d.force && !is_results_file(real))
      throw RunError(what + " exists and is no results file of this command; --force replaces it");
}

void check_plots(const Destinations &d, const std::set<std::string> &inputs, const std::set<std::string> &plots,
                 const std::vector<std::string> &plot_files)
{
   const std::string what = "--plots " + d.plots;
   for (const std::string &p : plots)
      if (inputs.count(p))
         throw RunError(what + " would replace an input");
   for (const std::string &p : plot_files)
      if (const std::string why = not_replaceable(p); !why.empty())
         throw RunError(what + ": " + p + " " + why + "; it is left as it is");
   const std::string folder = real_path(d.plots);
   if (exists(folder, false) && !is_folder(folder))
      throw RunError(what + " is not a folder");
   writable_folder(is_folder(folder) ? folder : parent_of(folder), what);
}

std::vector<std::string> check_destinations(const Destinations &d, const std::vector<std::string> &inputs,
                                            const std::vector<std::string> &plot_files,
                                            const std::vector<std::string> &resumable)
{
   std::set<std::string> local, plots;
   for (const std::string &n : inputs)
      if (!is_remote_name(n.c_str()))
         local.insert(real_path(n));
   for (const std::string &p : plot_files)
      plots.insert(real_path(p));
   if (!d.output.empty())
      check_results_file(d, local, plots);
   if (!d.plots.empty())
      check_plots(d, local, plots, plot_files);
   if (d.slim.empty())
      return {};
   std::map<std::string, std::string> taken;
   for (const std::string &p : plots)
      taken[p] = "the plot " + p;
   if (!d.output.empty()) {
      taken[real_path(d.output)] = "--output " + d.output;
      taken[real_path(temporary_results_path(d.output))] = "the temporary file of --output " + d.output;
      taken[real_path(d.output_lock)] = "the lock file of --output " + d.output;
   }
   return copy_destinations(d.slim, inputs, d.force, taken, {resumable.begin(), resumable.end()});
}

void start_checkpoint_folder(const Destinations &d, const std::vector<std::string> &inputs,
                             const std::vector<std::string> &copies)
{
   const std::string &folder = d.checkpoint, what = "--checkpoint " + folder, real = real_path(folder);
   std::map<std::string, std::string> others;
   for (const std::string &n : inputs)
      if (!is_remote_name(n.c_str()))
         others[real_path(n)] = "the input " + n;
   for (const std::string &c : copies)
      others[real_path(c)] = "the copy " + c;
   for (const auto &[option, path] : {std::pair{"--output", d.output}, {"--plots", d.plots}, {"--slim", d.slim}})
      if (!path.empty())
         others[real_path(path)] = std::string("the ") + option + " " + path;
   if (others.count(real))
      throw RunError(what + " is " + others[real]);
   if (exists(folder, false) && !is_folder(folder))
      throw RunError(what + " is not a folder");
   for (const std::string &name : inputs)
      for (const auto &[stored, path] : {std::pair<std::string, std::string>{"the result", checkpoint_path(real, name)},
                                         {"the note of the copy", copy_mark_path(real, name)}})
         if (const auto found = others.find(real_path(path)); found != others.end())
            throw RunError(what + ": " + stored + " of " + name + " would replace " + found->second);
   const bool made = !is_folder(folder);
   if (!made) {
      writable_folder(folder, what);
   } else {
      writable_folder(parent_of(absolute_path(folder)), what);
      if (::mkdir(folder.c_str(), 0700) != 0)
         throw RunError(what + ": " + std::strerror(errno));
   }
   // as ssh's strict modes: what others can put there is never taken for a result of this run
   if (const std::string why = open_to_others(folder); !why.empty()) {
      if (made)
         ::rmdir(folder.c_str());
      throw RunError(what + ": " + why + ", so a result kept there could be forged; give a folder of your own "
                     "that only you can write (chmod go-w)");
   }
}

} // namespace vostrel_impl
