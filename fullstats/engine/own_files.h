// Files on a machine shared with other users: what the command writes is made in a folder of its
// own and renamed into place, never through a name that someone else could have planted, and what
// it reads back from a place it wrote (a checkpoint) is taken only when nobody else could have
// put it there.
#ifndef VOSTREL_FULLSTATS_OWN_FILES_H
#define VOSTREL_FULLSTATS_OWN_FILES_H

#include <cstddef>
#include <string>
#include <vector>

namespace vostrel_impl {

// Why the thing at `path` may not be replaced: a symbolic link, no regular file, or a file of
// another user's; empty when nothing is there or it is a regular file of the user's.
std::string not_replaceable(const std::string &path);

// Why `path` is not what a command of the user's leaves when it is killed (a folder or regular
// file of theirs, which the next command on the same output takes over); empty when it is, or
// when nothing is there.
std::string not_own_leftover(const std::string &path);

// A fresh folder `prefix` + random letters, mode 0700, made exclusively; RunError naming `what`
// when it cannot be made.
std::string private_folder(const std::string &prefix, const std::string &what);

// `from` (in a private folder) renamed to `to`, which may be replaced only while
// not_replaceable says nothing against it, and never when something appears there meanwhile;
// an empty text, or why not.
std::string put_in_place(const std::string &from, const std::string &to);

// Why a folder whose files are taken back (the checkpoint) is open to others, as ssh's strict
// modes judge it: not the user's, or writable by others, or inside a folder that others may
// rename (writable by them without the sticky bit, or neither the user's nor root's); empty when
// it is safe.
std::string open_to_others(const std::string &folder);

// The whole of the regular file `path`, owned by the user and at most `limit` bytes, into
// `bytes`: never a link, a FIFO or a device, nothing beyond the file's own size. False with `why`
// empty when there is no such file, with why it is not taken otherwise.
bool read_own_file(const std::string &path, std::size_t limit, std::vector<unsigned char> &bytes, std::string &why);

} // namespace vostrel_impl

#endif
