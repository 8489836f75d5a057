// What a crash names: the chunk or file each thread of the run was in, from notes that a
// fatal signal's handler can read.
#ifndef VOSTREL_FULLSTATS_CRASH_NOTES_H
#define VOSTREL_FULLSTATS_CRASH_NOTES_H

#include <RtypesCore.h>

namespace vostrel_impl {

// The chunk that a crash names for this thread (an empty name: none; no entries: the file's open).
void note_chunk(const char *filename, Long64_t first, Long64_t last);
// The handlers of a fatal signal, which name what every thread of the run was doing, then end the
// process by the signal. The calling thread is named as the command's when `command`.
void name_chunks_on_crash(bool command = true);

#ifndef __CLING__
enum CrashDoing { kDoingNothing, kDoingOpening, kDoingReading, kDoingTaking, kDoingJoining, kDoingWaiting };

void note(CrashDoing doing, const char *name, Long64_t first = 0, Long64_t last = 0);

struct Noted {
   Noted(CrashDoing doing, const char *name, Long64_t first = 0, Long64_t last = 0)
   {
      note(doing, name, first, last);
   }
   ~Noted() { note(kDoingNothing, ""); }
   Noted(const Noted &) = delete;
   Noted &operator=(const Noted &) = delete;
};
#endif

} // namespace vostrel_impl

#endif
