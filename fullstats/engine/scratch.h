// The run's scratch folders (the copies' parts, the plots before they are put in place) and what
// a run that died left of them. A run that is killed, or ended at once by a second signal while
// its threads still write, can leave its scratch behind; the next run in the same folder clears
// what is provably a dead run's: a folder that this user's run held (flock, which the kernel drops
// with the process however it ends) and that nobody holds now, never another live run's.
#ifndef VOSTREL_FULLSTATS_SCRATCH_H
#define VOSTREL_FULLSTATS_SCRATCH_H

#include <string>

namespace vostrel_impl {

constexpr const char *kPartsPrefix = ".fullstats-parts-";
constexpr const char *kPlotsPrefix = ".fullstats-plots-";

// A fresh folder `folder/PREFIXxxxxxx` of this run's own, held while `held` stays open; empty
// with errno set when it cannot be made.
std::string held_scratch(const std::string &folder, const char *prefix, int &held);
void let_go(int &held);
// The folder removed, again while the run's threads still put files in it (a second signal ends
// the run at once, while a chunk may be opening its part).
void remove_scratch(const std::string &path);

// The scratch folders `folder/PREFIX*` of this user's dead runs removed; with `parts` their
// `*.part` files too (a copy joined from a scratch folder), when no run's scratch is left there.
void clear_dead_scratch(const std::string &folder, const char *prefix, bool parts);
// Who else has a live scratch folder `folder/PREFIX*` than the one at `own` ("process PID on
// HOST", or that it is another user's), or empty: two runs' copies in one folder would replace
// each other's.
std::string other_live_scratch(const std::string &folder, const char *prefix, const std::string &own);

} // namespace vostrel_impl

#endif
