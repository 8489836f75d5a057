// The cut flow: every entry read lands in exactly one of the skip rows or in the analysed ones,
// which the selection then narrows down. This table is the one list of the rows; the chunks'
// counts, the printed labels, the notes of a compact copy and the command all read it.
#ifndef VOSTREL_CUTS_H
#define VOSTREL_CUTS_H

#include <string>

namespace vostrel_impl {

enum ChunkCut {
   kCutRead,            // entries of the chunk
   kCutUnreadable,      // skipped: a basket of the truth collection or a count did not read
   kCutBeyondArrays,    // skipped: a track count beyond what the arrays hold
   kCutShortTruthLists, // skipped: fewer truth daughters lists than tracks
   kCutRecoUnreadable,  // skipped: the reco collection of an event in the box did not read
   kCutShortRecoLists,  // skipped: fewer reco daughters lists than tracks, event in the box
   kCutInBox,           // analysed, truth electron in the fiducial box
   kCutTruthE,          // ... and of positive energy (the truth-electron count)
   kCutRecoE,           // in the box with a reco electron of positive energy (the reco count)
   kCutGate,            // match gate open
   kCutMatched,         // matched
   kCutCount
};

struct CutRow {
   ChunkCut cut;
   const char *key;   // a name for machines: the inputs table's column of a skip row is "skipped_" + key
   const char *label; // as the command prints it, and as a compact copy's notes begin
   bool skip;         // an entry counted here is not analysed
};

constexpr CutRow kCutRows[kCutCount] = {
   {kCutRead, "read", "entries read", false},
   {kCutUnreadable, "unreadable", "skipped: a basket did not read", true},
   {kCutBeyondArrays, "beyond_arrays", "skipped: a track count beyond its arrays", true},
   {kCutShortTruthLists, "short_truth_lists", "skipped: fewer truth daughters lists than tracks", true},
   {kCutRecoUnreadable, "reco_unreadable", "skipped: the reco collection did not read", true},
   {kCutShortRecoLists, "short_reco_lists", "skipped: fewer reco daughters lists than tracks", true},
   {kCutInBox, "in_box", "truth electron in the box", false},
   {kCutTruthE, "truth_e", "truth electron of positive energy", false},
   {kCutRecoE, "reco_e", "reco electron of positive energy", false},
   {kCutGate, "gate", "match gate open", false},
   {kCutMatched, "matched", "matched", false},
};

constexpr bool rows_in_order(int k = 0)
{
   return k == kCutCount || (kCutRows[k].cut == k && rows_in_order(k + 1));
}
static_assert(rows_in_order(), "kCutRows lists every ChunkCut once, in order");

// What became of one entry: analysed, or skipped and counted in the row of the same name.
enum class Fate {
   kAnalysed = -1,
   kUnreadable = kCutUnreadable,
   kBeyondArrays = kCutBeyondArrays,
   kShortTruthLists = kCutShortTruthLists,
   kRecoUnreadable = kCutRecoUnreadable,
   kShortRecoLists = kCutShortRecoLists,
};

constexpr int skip_row(Fate fate)
{
   return static_cast<int>(fate);
}
static_assert(kCutRows[skip_row(Fate::kUnreadable)].skip && kCutRows[skip_row(Fate::kBeyondArrays)].skip &&
                 kCutRows[skip_row(Fate::kShortTruthLists)].skip && kCutRows[skip_row(Fate::kRecoUnreadable)].skip &&
                 kCutRows[skip_row(Fate::kShortRecoLists)].skip,
              "every way to skip an entry has a skip row");

// The line that ends a run: "truth e: N; reco e: M", from the rows kCutTruthE and kCutRecoE.
std::string summary_line(long long truth_e, long long reco_e);

// The table for the interpreter and Python: "" and false out of range.
const char *cut_label(int cut);
bool cut_is_skip(int cut);

// A compact copy's note of a skipped entry reads "label; message". The skip row that a note
// names, or -1 for a note of another kind; and its message, the words said at the skip.
int copy_note_row(const char *note);
const char *copy_note_message(const char *note);

} // namespace vostrel_impl

#endif
