// The progress of a run on the error stream: a bar on a terminal (events and chunks done, the
// rate and the time left), and elsewhere, in a batch job's log, a line now and then.
#ifndef VOSTREL_FULLSTATS_PROGRESS_H
#define VOSTREL_FULLSTATS_PROGRESS_H

#include <RtypesCore.h>

#include <chrono>
#include <string>

namespace vostrel_impl {

constexpr int kProgressLineS = 60; // between two lines of a log: a run of a minute says nothing

struct ProgressBar {
   bool on = false;     // the bar, on a terminal
   bool lines = true;   // otherwise the lines, until the run ends
   Long64_t entries = 0; // in all
   Long64_t files = 0;   // to be read
   Long64_t files_whole = 0;
   std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
   std::chrono::steady_clock::time_point shown{};
};

// The bar redrawn at most four times a second, unless `last`; `extra` follows the chunks ("N/M
// copies"). Without the bar, a line every kProgressLineS seconds.
void show_progress(ProgressBar &bar, Long64_t done, Long64_t chunks_done, Long64_t chunks, const std::string &extra,
                   bool last = false);
// The line ended, so that what is said next starts on one of its own; no line after it.
void end_progress(ProgressBar &bar);

} // namespace vostrel_impl

#endif
