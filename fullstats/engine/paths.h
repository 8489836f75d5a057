// Paths as the run compares them, and the identity of a file: what the checkpoint, the copies and
// the destinations share.
#ifndef VOSTREL_FULLSTATS_PATHS_H
#define VOSTREL_FULLSTATS_PATHS_H

#include <RtypesCore.h>

#include <string>

namespace vostrel_impl {

// Size and modification time of a local file; not known for a remote one, or one not there.
struct FileIdentity {
   bool known = false;
   Long64_t size = 0;
   Long64_t mtime_ns = 0;
};

FileIdentity file_identity(const std::string &path);

// Absolute, with every symbolic link that exists resolved, and the rest of the path as written:
// two names of one file, existing or still to be written, compare equal.
std::string real_path(const std::string &path);

bool is_folder(const std::string &path);
// With `links`, a symbolic link counts whether or not it leads anywhere.
bool exists(const std::string &path, bool links);

// Absolute and normalised, no link resolved.
std::string absolute_path(const std::string &path);
std::string parent_of(const std::string &path);
std::string join_path(const std::string &folder, const std::string &name);
std::string base_name(const std::string &path);

// Whether the file begins as every ROOT file does; the error of opening or reading it (0: none).
bool starts_as_root_file(const std::string &path, int &error);

// A failed call on a path in the words the command uses for any such failure:
// "[Errno N] why: 'path'" (no path: without it).
std::string os_error(int error, const std::string &path = "");

} // namespace vostrel_impl

#endif
