#include "own_files.h"
#include "paths.h"
#include "run_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vostrel_impl {

std::string not_replaceable(const std::string &path)
{
   struct stat st;
   if (::lstat(path.c_str(), &st) != 0)
      return errno == ENOENT ? "" : os_error(errno);
   if (S_ISLNK(st.st_mode))
      return "is a symbolic link";
   if (!S_ISREG(st.st_mode))
      return "is no regular file";
   if (st.st_uid != ::geteuid())
      return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
   return "";
}

std::string not_own_leftover(const std::string &path)
{
   struct stat st;
   if (::lstat(path.c_str(), &st) != 0)
      return "";
   if (S_ISLNK(st.st_mode))
      return "is a symbolic link";
   if (st.st_uid != ::geteuid())
      return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
   return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) ? "" : "is no folder";
}

std::string private_folder(const std::string &prefix, const std::string &what)
{
   std::string pattern = prefix + "XXXXXX";
   if (!::mkdtemp(pattern.data())) // mode 0700, and never an existing name
      throw RunError(what + ": cannot make a folder of its own in " + parent_of(absolute_path(prefix)) + ": " +
                     std::strerror(errno));
   return pattern;
}

std::string put_in_place(const std::string &from, const std::string &to)
{
   if (const std::string why = not_replaceable(to); !why.empty())
      return to + " " + why + "; it is left as it is";
   struct stat st;
   if (::lstat(to.c_str(), &st) == 0) // the user's own file, replaced
      return std::rename(from.c_str(), to.c_str()) == 0 ? "" : os_error(errno, to);
   if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return "";
   if (errno != EINVAL && errno != ENOSYS) // a file system without the flag links instead
      return errno == EEXIST ? to + " appeared meanwhile; it is left as it is" : os_error(errno, to);
   if (::link(from.c_str(), to.c_str()) != 0)
      return errno == EEXIST ? to + " appeared meanwhile; it is left as it is" : os_error(errno, to);
   ::unlink(from.c_str());
   return "";
}

std::string open_to_others(const std::string &folder)
{
   const uid_t me = ::geteuid();
   struct stat st;
   if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != me && st.st_uid != 0)
      return "it is a symbolic link of another user's (uid " + std::to_string(st.st_uid) + ")";
   const std::string real = real_path(folder);
   if (::stat(real.c_str(), &st) != 0)
      return os_error(errno, folder);
   if (st.st_uid != me)
      return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
   if (st.st_mode & (S_IWGRP | S_IWOTH))
      return "others can write in it (mode " + std::to_string((st.st_mode >> 6) & 7) +
             std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) + ")";
   for (std::string up = parent_of(real); !up.empty(); up = up == "/" ? "" : parent_of(up)) {
      if (::stat(up.c_str(), &st) != 0)
         return os_error(errno, up);
      if (st.st_uid != me && st.st_uid != 0)
         return "the folder " + up + " above it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
         return "others can rename it: they can write in the folder " + up + " above it";
   }
   return "";
}

bool read_own_file(const std::string &path, std::size_t limit, std::vector<unsigned char> &bytes, std::string &why)
{
   why.clear();
   bytes.clear();
   // never waits on a FIFO, never follows a link; what it is, asked of the file opened
   const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
   if (fd < 0) {
      if (errno == ELOOP)
         why = "it is a symbolic link";
      else if (errno != ENOENT)
         why = std::strerror(errno);
      return false;
   }
   struct stat st;
   if (::fstat(fd, &st) != 0)
      why = std::strerror(errno);
   else if (!S_ISREG(st.st_mode))
      why = "it is no regular file";
   else if (st.st_uid != ::geteuid())
      why = "it belongs to another user, uid " + std::to_string(st.st_uid);
   else if (static_cast<std::size_t>(st.st_size) > limit)
      why = std::to_string(st.st_size) + " bytes, more than any of this command's (" + std::to_string(limit) + ")";
   if (why.empty()) {
      bytes.resize(static_cast<std::size_t>(st.st_size));
      std::size_t got = 0;
      while (got < bytes.size()) {
         const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
         if (n < 0 && errno == EINTR)
            continue;
         if (n <= 0) {
            why = n < 0 ? std::strerror(errno) : "it shrank while it was read";
            break;
         }
         got += static_cast<std::size_t>(n);
      }
      unsigned char more = 0;
      if (why.empty() && ::read(fd, &more, 1) > 0)
         why = "it grew while it was read";
   }
   ::close(fd);
   return why.empty();
}

} // namespace vostrel_impl
