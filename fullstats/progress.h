// The bar of a run on a terminal's error stream: events and chunks done, the rate and the time left.
#ifndef VOSTREL_FULLSTATS_PROGRESS_H
#define VOSTREL_FULLSTATS_PROGRESS_H

#include <RtypesCore.h>

#include <chrono>
#include <string>

namespace vostrel_impl {

struct ProgressBar {
   bool on = false;
   Long64_t entries = 0; // in all
   std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
   std::chrono::steady_clock::time_point shown{};
};

// Redrawn at most four times a second, unless `last`; `extra` follows the chunks ("N/M copies").
void show_progress(ProgressBar &bar, Long64_t done, Long64_t chunks_done, Long64_t chunks, const std::string &extra,
                   bool last = false);
// The line ended, so that what is said next starts on one of its own.
void end_progress(ProgressBar &bar);

} // namespace vostrel_impl

#endif
