// What a run or a merge writes besides its inputs (the results file, the plots, the compact
// copies, the checkpoint), checked before anything runs: none may replace an input or another of
// them, nor a file that is no results file of this command (unless forced), and their folders
// must take the files.
#ifndef VOSTREL_FULLSTATS_DESTINATIONS_H
#define VOSTREL_FULLSTATS_DESTINATIONS_H

#include <string>
#include <vector>

namespace vostrel_impl {

struct Destinations {
   Destinations() {} // not an aggregate: the interpreter would build it member by member
   std::string output;      // the results file (--output, or the OUT of --merge), or empty
   bool merging = false;    // of a --merge, whose inputs are the results to merge
   std::string output_lock; // the lock file held beside the results file
   std::string plots;       // the folder, or empty
   std::string slim;        // the copies' folder, or empty
   std::string checkpoint;  // the folder, or empty
   bool force = false;
};

// Every check before anything runs but the checkpoint's; gives the copy of each input side by
// side with `inputs` (none without --slim). `plot_files`: the plots' paths; `resumable`: the
// real paths of the copies that this run's checkpoint records as its own, which are no obstacle.
// Throws RunError.
std::vector<std::string> check_destinations(const Destinations &d, const std::vector<std::string> &inputs,
                                            const std::vector<std::string> &plot_files,
                                            const std::vector<std::string> &resumable);

// The checkpoint's folder is none of the run's other files or folders, no stored result would
// replace one of them, and it exists (made here if its parent does) and takes files. `copies`:
// the run's compact copies, none without --slim. Throws RunError.
void start_checkpoint_folder(const Destinations &d, const std::vector<std::string> &inputs,
                             const std::vector<std::string> &copies);

} // namespace vostrel_impl

#endif
