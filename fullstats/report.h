// The lines of a whole run or merge on standard output: the cut flow over the files that count,
// the files left out, each variation's counts, and last the summary line.
#ifndef VOSTREL_FULLSTATS_REPORT_H
#define VOSTREL_FULLSTATS_REPORT_H

#include "results_file.h"

#include <string>

namespace vostrel_impl {

// One text, a line each.
std::string run_report(const ChunkResult &total, const ResultsRecord &record);

} // namespace vostrel_impl

#endif
