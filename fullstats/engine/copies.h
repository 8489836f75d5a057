// The compact copies' side of a run (--slim DIR): the names a copy's files go by, and what a
// copy's notes mean to the run that reads it.
#ifndef VOSTREL_FULLSTATS_COPIES_H
#define VOSTREL_FULLSTATS_COPIES_H

#include "../../analysis/chunk.h"
#include "results_names.h" // kPartSuffix

#include <RtypesCore.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vostrel_impl {

// A copy's empty events that stand for entries skipped when it was made (its notes, entry and
// text side by side): counted in their rows of `result` and said, as the run over the original
// did. Notes of entries at or past `end` (what the run reads of the file) are passed over.
void add_recorded_skips(ChunkResult &result, const std::string &name, const std::vector<Long64_t> &entries,
                        const std::vector<std::string> &notes, Long64_t end);

// The copy's file name: the input's, without a remote name's server and query.
std::string copy_name(const std::string &name);

#ifndef __CLING__
// The copy of each input, DIR/<its file name>, checked before anything runs: never an input (not
// even with --force), another file the run writes (`taken`: its real path, and what it is), or
// another input's copy; an existing file only with --force, or when it is `resumable` (a copy
// that this run's checkpoint records, as it was made). Throws RunError.
std::vector<std::string> copy_destinations(const std::string &folder, const std::vector<std::string> &names,
                                           bool force, const std::map<std::string, std::string> &taken,
                                           const std::set<std::string> &resumable);
#endif

} // namespace vostrel_impl

#endif
