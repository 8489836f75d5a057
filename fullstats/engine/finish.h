// The end of a run or a merge: the module's display drawn on the total, then the results file and
// the plots written under temporary names and put in place together once all are done, and not
// after a Ctrl-C.
#ifndef VOSTREL_FULLSTATS_FINISH_H
#define VOSTREL_FULLSTATS_FINISH_H

#include "interrupt.h"
#include "results_file.h"

#include <string>
#include <vector>

namespace vostrel_impl {

// The canvases as files in `folder`: each canvas as PNG and as PDF.
std::vector<std::string> plot_files(const std::string &folder);

// `output` (a results file) and `plots` (a folder), either empty when not asked for; `version`
// is the command's. Throws RunError, and Interrupted before the results are in place.
void finish_run(const std::string &output, const std::string &plots, const ChunkResult &total,
                const ResultsRecord &record, const std::string &version, CtrlC &c);

} // namespace vostrel_impl

#endif
