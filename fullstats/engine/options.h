// What a run is asked to do: the command line as the command's front parsed and checked it, handed
// to the runner as `--name=value` words (repeatable ones once per value) and the files after `--`.
#ifndef VOSTREL_FULLSTATS_OPTIONS_H
#define VOSTREL_FULLSTATS_OPTIONS_H

#include <RtypesCore.h>

#include <string>
#include <vector>

namespace vostrel_impl {

struct RunOptions {
   std::vector<std::string> files; // as given: names, patterns, lists
   unsigned threads = 0;           // 0: all cores this process may use
   bool serial = false;            // every chunk on the run's own thread
   Long64_t chunk_entries = 0;     // 0: chunks sized by what they cost to read
   Long64_t entries = 0;           // 0: every entry
   bool skip_bad_files = false;
   std::string output;
   std::string plots;
   bool force = false;
   bool progress = false; // the bar, on a terminal
   std::string slim;      // the folder of the compact copies
   int slim_compression = 0;
   std::string checkpoint;
   std::vector<std::string> vary; // "NAME=KEY:VALUE,..." each
   std::string command_line;      // as the user gave it, for the results
   std::string module_version;    // of the sources the runner was built from
   std::string command_version;   // the command's own
   int lock_fd = -1;              // the output's lock, held since the front took it (-1: none taken)
   int report_fd = 1;             // where the report goes: standard output, or where the runner moved it
   std::string lock_path;         // beside the output, whether taken or not
   std::string merge;             // of a merge: the results file that the files add up into
   std::string describe;          // the results file to describe
};

// The runner's words into options; a word it does not know is a RunError (front and runner of
// different versions).
RunOptions read_options(const std::vector<std::string> &words);

// Threads of the run: those asked for, or every core this process may use.
unsigned threads_of(const RunOptions &o);

} // namespace vostrel_impl

#endif
