// The names that a results file of the command holds, each spelled here alone: the writer, the
// reader, the run's checks and the figures (which declare this header to the interpreter, with no
// library loaded) all take them from here.
#ifndef VOSTREL_FULLSTATS_RESULTS_NAMES_H
#define VOSTREL_FULLSTATS_RESULTS_NAMES_H

#include "../../analysis/study.h"

#include <string>

namespace vostrel_impl {

// A TNamed of this name tells a results file of this command; its title, the command's version.
constexpr const char *kResultsMarker = "fullstats";
constexpr const char *kResultsMarkerTitle = "results of the full-statistics command, version ";
constexpr const char *kCutFlowName = "h_cutflow";
constexpr const char *kEfficiencyName = "efficiency";
constexpr const char *kEfficiencyTitle = "matching efficiency of primary electrons;E^{truth} [GeV];efficiency";
// Each variation's TEfficiency against true energy is PREFIX NAME SUFFIX, beside the TNamed
// PREFIX NAME whose title is every value (the prefix is the one its histograms carry).
constexpr const char *kVariationEfficiencySuffix = "_efficiency";
// The counts, each a TParameter<Long64_t>.
constexpr const char *kTruthECount = "truth_e";
constexpr const char *kRecoECount = "reco_e";
constexpr const char *kEntriesCount = "entries";
constexpr const char *kFilesCount = "files";
constexpr const char *kFilesSkippedCount = "files_skipped";
// TObjArrays of TNamed: the files left out and why; of a merge, each results file and its command line.
constexpr const char *kSkippedFilesName = "skipped_files";
constexpr const char *kMergedFromName = "merged_from";
constexpr const char *kCommandLineName = "command_line";
constexpr const char *kModuleVersionName = "module_version";
// The table of the inputs, a TTree of a row per input: its branches, and each skip row of the cut
// flow as PREFIX KEY titled with the row's label.
constexpr const char *kInputsTree = "inputs";
constexpr const char *kInputName = "name";
constexpr const char *kInputUuid = "uuid";
constexpr const char *kInputCopyOf = "copy_of"; // of a compact copy: the UUID of the file whose events it holds
constexpr const char *kInputEntries = "entries";
constexpr const char *kInputStatus = "status";
constexpr const char *kInputReason = "reason";
constexpr const char *kInputSkippedPrefix = "skipped_";
// What became of an input: its status.
constexpr const char *kInputRead = "read";
constexpr const char *kInputFromCheckpoint = "checkpoint";
constexpr const char *kInputLeftOut = "left out";
// What is written before it is renamed into place once whole: the folder of a results file
// (OUTPUT.part), a stored result of the checkpoint.
constexpr const char *kPartSuffix = ".part";

// The results file's name inside the folder OUTPUT.part of the command's own that it is written in.
constexpr const char *kResultsInFolder = "results.root";

inline std::string temporary_results_path(const std::string &path)
{
   return path + kPartSuffix;
}

} // namespace vostrel_impl

#endif
