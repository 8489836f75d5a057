// Each file's merged result kept in a folder (--checkpoint DIR) as soon as the file is whole, so
// that a run stopped half-way and started again takes it instead of reading the file again. A
// stored result carries what it depends on and is taken only while all of it still holds: this
// is where the run decides what is stale.
#ifndef VOSTREL_FULLSTATS_CHECKPOINT_H
#define VOSTREL_FULLSTATS_CHECKPOINT_H

#include "../../analysis/chunk.h"
#include "paths.h"

#include <RtypesCore.h>

#include <map>
#include <string>
#include <vector>

namespace vostrel_impl {

constexpr const char *kCheckpointSuffix = ".checkpoint";
// beside a file's stored result: the compact copy a run set out to make of it
constexpr const char *kCopyMarkSuffix = ".copy";

// What a stored result depends on.
struct CheckpointKey {
   std::string module; // the module's source version
   std::string name;   // the input, absolute
   FileIdentity input; // before the run checked it
   std::string uuid;   // the ROOT file's own
   Long64_t entries = 0;
   bool read = false; // [first, end) of the entries read, however the run cut them into chunks
   Long64_t first = 0;
   Long64_t end = 0;
   bool copied = false; // its compact copy, as it was; compared in --slim runs only
   std::string copy;
   FileIdentity copy_identity;
   std::vector<std::string> variations; // evaluated beside the nominal choices, as text
};

// A run's checkpoint: its folder (empty: the run keeps none), what each input was before the
// check, and the key of each file that passed it, by the file's place among them. The run asks
// it what is stored and gives it what is whole; each call below does nothing of a run without one.
struct Checkpoint {
   Checkpoint() {} // not an aggregate: the interpreter would build it member by member
   std::string folder;
   bool made = false;                          // the folder, by this run
   std::map<std::string, FileIdentity> before; //!
   std::vector<CheckpointKey> keys;            //!
};

struct Destinations;

// The copies (real paths) that a rerun of this checkpoint may find in place, to take or remake
// (resumable_copies); none without copies, or in a folder open to others, which is refused
// before anything of it counts.
std::vector<std::string> copies_to_resume(const Checkpoint &c, bool copying, const std::vector<std::string> &names);

// Before the check: the folder made or checked against the run's other destinations, the copies
// (side by side with the names) marked as this checkpoint's to remake, each input taken as it
// is now, so that a file changed after this is never taken for the one stored.
void start_checkpoint(Checkpoint &c, const Destinations &d, const std::vector<std::string> &names,
                      const std::vector<std::string> &copies);
// A run refused at the check writes nothing: the folder it made, which holds only its notes, goes.
void forget_checkpoint(const Checkpoint &c);
// "N of M files taken from the checkpoint DIR", once the stored results are taken.
void say_taken(const Checkpoint &c, std::size_t taken, std::size_t files);

// One file per input in the folder, named after it (readable) and its hash (unique).
std::string checkpoint_path(const std::string &folder, const std::string &name);
std::string copy_mark_path(const std::string &folder, const std::string &name);


// The key of each file that passed the check (names, UUIDs, entries and copies side by side, a
// copy empty without --slim) from the chunks that read it (each chunk's file, first and end):
// what is read of a file, not how it is cut, which follows the workers there happen to be.
void set_checkpoint_keys(Checkpoint &c, const std::string &module, const std::string &variation_lines,
                         const std::vector<std::string> &names, const std::vector<std::string> &uuids,
                         const std::vector<Long64_t> &entries, const std::vector<std::string> &copies,
                         const std::vector<Long64_t> &chunk_files, const std::vector<Long64_t> &chunk_firsts,
                         const std::vector<Long64_t> &chunk_lasts);

// The stored result of file k read into `into` (started) when everything it depends on holds,
// its messages said again; false, with a line saying why, for one stale or damaged, and for
// every file of a run without a checkpoint.
bool take_stored_result(const Checkpoint &c, std::size_t k, ChunkResult &into);

// File k's result stored as soon as it is whole, with its copy (empty without one), unless the
// file changed meanwhile or the run keeps no checkpoint (false); a result that cannot be stored
// stops the run (RunError).
bool keep_result(const Checkpoint &c, std::size_t k, const ChunkResult &result, const std::string &copy);

// The stored file at `path`: false with `why` empty when there is none, with why it does not
// read as a checkpoint otherwise.
bool read_checkpoint(const std::string &path, CheckpointKey &key, std::vector<unsigned char> &data,
                     std::string &why);
// Written under a temporary name in the folder, synced, then renamed: a stop at any moment leaves
// the old file or the new one, never part of one. Throws RunError naming the cause.
void store_checkpoint(const std::string &folder, const CheckpointKey &key, const std::vector<unsigned char> &data);

// Before the copies are written: each is this checkpoint's to remake. A copy renamed into place
// just before a stop, whose result was never stored, is then taken for what it is on the rerun,
// not for somebody else's file. Names and copies side by side.
void mark_copies(const std::string &folder, const std::vector<std::string> &names,
                 const std::vector<std::string> &copies);

// The copies (real paths) that this checkpoint's runs made and that a rerun may find in place, to
// take or remake: those its stored results were made with, still as they were made, and those of
// inputs with no stored result that a run set out to make.
std::vector<std::string> resumable_copies(const std::string &folder, const std::vector<std::string> &names);

} // namespace vostrel_impl

#endif
