// The compact copies' side of a run (--slim DIR): the names a copy's files go by, and what a
// copy's notes mean to the run that reads it.
#ifndef VOSTREL_FULLSTATS_COPIES_H
#define VOSTREL_FULLSTATS_COPIES_H

#include "../analysis/chunk.h"

#include <RtypesCore.h>

#include <string>
#include <vector>

namespace vostrel_impl {

// The suffix of a file while it is written, before it is renamed into place: a copy while its
// parts are joined, a stored result, a results file.
constexpr const char *kPartSuffix = ".part";

// A copy's empty events that stand for entries skipped when it was made (its notes, entry and
// text side by side): counted in their rows of `result` and said, as the run over the original
// did. Notes of entries at or past `end` (what the run reads of the file) are passed over.
void add_recorded_skips(ChunkResult &result, const std::string &name, const std::vector<Long64_t> &entries,
                        const std::vector<std::string> &notes, Long64_t end);

} // namespace vostrel_impl

#endif
