#include "scratch.h"
#include "results_names.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vostrel_impl {

namespace {

// Made inside a scratch folder once it is held: a folder without it may be one whose run is still
// between making and holding it.
constexpr const char *kHeldMark = ".held";

bool mine(const std::string &path, bool folder)
{
   struct stat st{};
   return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
          (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

// True when `path` is a held scratch folder of this user's whose run has died; the folder is
// removed under the lock, so that two runs clearing it side by side never race with its owner.
bool cleared(const std::string &path)
{
   if (!mine(path, true))
      return false;
   const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0)
      return false;
   const bool dead = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::faccessat(fd, kHeldMark, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
   if (dead) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
   }
   ::close(fd);
   return dead;
}

} // namespace

std::string held_scratch(const std::string &folder, const char *prefix, int &held)
{
   std::string path = folder + "/" + prefix + "XXXXXX";
   if (!::mkdtemp(path.data()))
      return "";
   held = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) == 0) {
      const int mark = ::open((path + "/" + kHeldMark).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (mark >= 0) {
         char host[256] = "this machine";
         ::gethostname(host, sizeof host - 1);
         const std::string who = "process " + std::to_string(::getpid()) + " on " + host;
         if (::write(mark, who.data(), who.size()) < 0) {
            // the mark still says that the folder is held; only its holder goes unnamed
         }
         ::close(mark);
      }
   }
   return path; // not held (a file system without flock): never cleared by another run, as before
}

void remove_scratch(const std::string &path)
{
   std::error_code error;
   for (int tries = 0; tries < 100; ++tries) {
      std::filesystem::remove_all(path, error);
      if (!error)
         return;
   }
}

void let_go(int &held)
{
   if (held >= 0)
      ::close(held);
   held = -1;
}

void clear_dead_scratch(const std::string &folder, const char *prefix, bool parts)
{
   std::error_code error;
   std::filesystem::directory_iterator entries(folder, error);
   if (error)
      return;
   bool live = false;
   std::vector<std::string> part_files;
   for (const auto &entry : entries) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0)
         live |= !cleared(entry.path().string());
      else if (parts && std::filesystem::path(name).extension() == kPartSuffix)
         part_files.push_back(entry.path().string());
   }
   if (live)
      return;
   for (const std::string &part : part_files)
      if (mine(part, false))
         ::unlink(part.c_str());
}

std::string other_live_scratch(const std::string &folder, const char *prefix, const std::string &own)
{
   std::error_code error;
   std::filesystem::directory_iterator entries(folder, error);
   if (error)
      return {};
   for (const auto &entry : entries) {
      const std::string path = entry.path().string();
      if (entry.path().filename().string().rfind(prefix, 0) != 0 || std::filesystem::equivalent(path, own, error))
         continue;
      if (!mine(path, true))
         return "another user's command, in " + path;
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (fd >= 0)
         ::close(fd);
      if (free)
         continue; // dead since the clearing: no one writes there
      std::ifstream mark(path + "/" + kHeldMark);
      const std::string who((std::istreambuf_iterator<char>(mark)), std::istreambuf_iterator<char>());
      return (who.empty() ? "a command starting" : who) + ", in " + path;
   }
   return {};
}

} // namespace vostrel_impl
