// The lines of a whole run or merge on standard output: the cut flow over the files that count,
// the files left out, each variation's counts, the matching efficiency with its interval, and
// last the summary line; the same for the same inputs, wherever the results go.
#ifndef VOSTREL_FULLSTATS_REPORT_H
#define VOSTREL_FULLSTATS_REPORT_H

#include "results_file.h"

#include <string>

namespace vostrel_impl {

// What a run leaves behind, as its report names it: empty paths for what it does not write.
struct Kept {
   std::string results, plots, copies, checkpoint;
};

// One text, a line each.
std::string run_report(const ChunkResult &total, const ResultsRecord &record);
// The line said at the end of what the run wrote where, or that it kept nothing.
std::string kept_line(const Kept &kept);

} // namespace vostrel_impl

#endif
