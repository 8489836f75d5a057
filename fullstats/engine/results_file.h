// The results file of a run or a merge, written in one call and read back: the histograms of the
// total, the study's maps and each variation's efficiency as TEfficiency, the display's ratio and
// efficiency, the cut flow, the counts, the table of the inputs and what the command was.
// Everything read from a results file is input: a file that is not one, or not whole, is refused
// with a line naming it.
#ifndef VOSTREL_FULLSTATS_RESULTS_FILE_H
#define VOSTREL_FULLSTATS_RESULTS_FILE_H

#include "../../analysis/chunk.h"
#include "results_names.h"

#include <string>
#include <vector>

class TEfficiency;
class TH1;

namespace vostrel_impl {

// The table of the inputs, a column each, a row per input in the order given.
struct InputTable {
   std::vector<std::string> name, uuid, status, reason; // reason: why an input was left out
   std::vector<Long64_t> entries;                       // read and counted
   std::vector<Long64_t> skipped; // per row, one per skip row of the cut flow (skip_rows())
   std::vector<std::string> reasons; // the skip rows' labels (of a table read back: its branches')
   std::vector<std::string> copy_of; // of a compact copy: the UUID of its original, or empty
};

// What a results file holds beside the histograms and the cut flow.
struct ResultsRecord {
   InputTable inputs;
   std::vector<std::string> skipped_names, skipped_reasons; // the inputs left out, and why
   std::vector<std::string> merged_paths, merged_lines;     // of a merge: each results file, its command line
   std::string command_line, module_version;
};

// The record of a run, from its columns in one call; `skipped` holds, row after row, the
// entries of each skip row (a row with fewer counts than skip rows has none of the rest).
ResultsRecord results_record(const std::vector<std::string> &name, const std::vector<std::string> &uuid,
                             const std::vector<std::string> &copy_of, const std::vector<Long64_t> &entries, const std::vector<Long64_t> &skipped,
                             const std::vector<std::string> &status, const std::vector<std::string> &reason,
                             const std::vector<std::string> &skipped_names,
                             const std::vector<std::string> &skipped_reasons, const std::string &command_line,
                             const std::string &module_version);

// The inputs that count (not left out), and those taken from the checkpoint.
Long64_t files_counted(const ResultsRecord &record);
Long64_t files_from_checkpoint(const ResultsRecord &record);

// Everything into a new file at `path` (replaced if there), in the order readers know; `version`
// is the command's, for the marker. RunError when it cannot be written.
void write_results_file(const std::string &path, const ChunkResult &total, TH1 &ratio, TEfficiency &efficiency,
                        const ResultsRecord &record, const std::string &version);

// True for a ROOT file whose marker says it is a results file of this command.
bool is_results_file(const std::string &path);

// The lines of --describe: the marker's title, the command line, the module version and the
// table. RunError("PATH: why") for a file that is no whole results file.
std::string describe_results(const std::string &path);

// The results files of runs over disjoint inputs added into `total` (empty: given its
// variations here), as one run over all their inputs; RunError("PATH: why") for one that cannot
// be read, or that would count an input twice, or that was made otherwise than the first.
ResultsRecord merge_results(const std::vector<std::string> &paths, const std::string &command_line,
                            ChunkResult &total);

} // namespace vostrel_impl

#endif
