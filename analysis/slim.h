// Compact copies of event files, written by a full-statistics run as a side product of its read:
// the same directory, tree, branch names and types and entry order as the input, the per-track
// arrays counted by their collection's Ntrack instead of holding 30000 rows each.
#ifndef VOSTREL_SLIM_H
#define VOSTREL_SLIM_H

#include "chunk.h"

#include <string>
#include <vector>

namespace vostrel_impl {

// What a copy holds beside the tree: the name of its input (a TNamed), and the entries it
// holds otherwise than its input did (a TObjArray of TNamed: the entry's number, and how).
constexpr const char *kCopySource = "slim_source";
// A TNamed whose title is the UUID of the file that the copy holds the events of (of a copy's
// copy, the first one's): a copy and its original are the same events to whoever adds results up.
constexpr const char *kCopyOrigin = "slim_origin";
constexpr const char *kCopyNotes = "slim_notes";

// Analyses entries [first, last) of `filename` into `r` as analyse_chunk does, and writes the same
// entries, in order, to the new file `part` (one cluster) with the framework's compression setting
// `compression` (algorithm * 100 + level). An entry that the analysis skips is written with no
// tracks and no lists; it and any other entry written otherwise than read are noted in the part
// (kCopyNotes). Why the part could not be written goes to r.slim_error.
void slim_chunk(const char *filename, Long64_t first, Long64_t last, const char *part, int compression,
                ChunkResult &r);
// The same on the file that `reader` holds open, as analyse_chunk does.
void slim_chunk(ChunkReader &reader, const char *filename, Long64_t first, Long64_t last, const char *part,
                int compression, ChunkResult &r);

// Joins the parts of one input, in entry order, into the new file `path`, the copy of `source`
// and its `entries` entries: the parts' clusters and notes kept, the count leaves' recorded
// maxima those of the whole copy. `inherited` and `inherited_entries`: the notes of a source
// that is itself a copy; `origin`, the UUID of the original (kCopyOrigin), or empty. Gives an
// empty text, or what went wrong, naming the file.
std::string join_slim_parts(const std::vector<std::string> &parts, const char *path, const char *source,
                            Long64_t entries, int compression, const std::vector<Long64_t> &inherited_entries = {},
                            const std::vector<std::string> &inherited = {}, const std::string &origin = "");

} // namespace vostrel_impl

#endif
