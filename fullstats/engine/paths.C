#include "paths.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <cstring>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vostrel_impl {

FileIdentity file_identity(const std::string &path)
{
   struct stat st;
   if (path.empty() || ::stat(path.c_str(), &st) != 0)
      return {};
   return {true, static_cast<Long64_t>(st.st_size),
           static_cast<Long64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

bool is_folder(const std::string &path)
{
   struct stat st;
   return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &path, bool links)
{
   struct stat st;
   return (links ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) == 0;
}

std::string join_path(const std::string &a, const std::string &b)
{
   if (a.empty())
      return b;
   return a.back() == '/' ? a + b : a + "/" + b;
}

std::string working_folder()
{
   std::vector<char> buffer(PATH_MAX);
   while (!::getcwd(buffer.data(), buffer.size())) {
      if (errno != ERANGE)
         return "/";
      buffer.resize(buffer.size() * 2);
   }
   return buffer.data();
}

std::string absolute_path(const std::string &path)
{
   const std::string full = !path.empty() && path[0] == '/' ? path : join_path(working_folder(), path);
   std::vector<std::string> parts;
   std::size_t at = 0;
   while (at <= full.size()) {
      const std::size_t next = std::min(full.find('/', at), full.size());
      const std::string part = full.substr(at, next - at);
      if (part == "..") {
         if (!parts.empty())
            parts.pop_back();
      } else if (!part.empty() && part != ".") {
         parts.push_back(part);
      }
      at = next + 1;
   }
   // two leading slashes stay, as POSIX leaves their meaning open (and Python keeps them)
   const bool two = full.compare(0, 2, "//") == 0 && full.compare(0, 3, "///") != 0;
   std::string out = two ? "/" : "";
   for (const std::string &part : parts)
      out += "/" + part;
   return out.empty() ? (two ? "//" : "/") : out;
}

std::string parent_of(const std::string &path)
{
   const std::size_t slash = path.rfind('/');
   if (slash == std::string::npos)
      return "";
   const std::string head = path.substr(0, slash + 1);
   const std::size_t kept = head.find_last_not_of('/');
   return kept == std::string::npos ? head : head.substr(0, kept + 1);
}

std::string base_name(const std::string &path)
{
   const std::size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `rest` walked onto `path` a name at a time, each link that exists followed (`seen`: the links
// on the way: a loop leaves the rest as written, as Python's os.path.realpath does).
std::pair<std::string, bool> joined_real(std::string path, std::string rest,
                                         std::map<std::string, std::optional<std::string>> &seen)
{
   if (!rest.empty() && rest[0] == '/') {
      rest = rest.substr(1);
      path = "/";
   }
   while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string name = rest.substr(0, slash);
      rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
      if (name.empty() || name == ".")
         continue;
      if (name == "..") {
         if (path.empty()) {
            path = "..";
         } else {
            const std::string last = base_name(path);
            path = parent_of(path);
            if (last == "..")
               path = join_path(join_path(path, ".."), "..");
         }
         continue;
      }
      const std::string next = join_path(path, name);
      struct stat st;
      if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
         path = next;
         continue;
      }
      if (auto found = seen.find(next); found != seen.end()) {
         if (found->second) {
            path = *found->second;
            continue;
         }
         return {join_path(next, rest), false};
      }
      seen[next] = std::nullopt;
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size() - 1);
      if (n < 0) {
         path = next;
         continue;
      }
      auto [resolved, ok] = joined_real(path, std::string(target.data(), static_cast<std::size_t>(n)), seen);
      if (!ok)
         return {join_path(resolved, rest), false};
      path = resolved;
      seen[next] = path;
   }
   return {path, true};
}

std::string real_path(const std::string &path)
{
   std::map<std::string, std::optional<std::string>> seen;
   return absolute_path(joined_real("", path, seen).first);
}

bool starts_as_root_file(const std::string &path, int &error)
{
   error = 0;
   const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      error = errno;
      return false;
   }
   char magic[4] = {};
   std::size_t got = 0;
   while (got < sizeof magic) {
      const ssize_t n = ::read(fd, magic + got, sizeof magic - got);
      if (n < 0 && errno == EINTR)
         continue;
      if (n < 0) {
         error = errno;
         break;
      }
      if (n == 0)
         break;
      got += static_cast<std::size_t>(n);
   }
   ::close(fd);
   return !error && got == sizeof magic && std::memcmp(magic, "root", sizeof magic) == 0;
}

std::string os_error(int error, const std::string &path)
{
   const std::string said = "[Errno " + std::to_string(error) + "] " + std::strerror(error);
   return path.empty() ? said : said + ": '" + path + "'";
}

} // namespace vostrel_impl
