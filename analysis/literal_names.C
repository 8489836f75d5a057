// Local file names as the user wrote them (see literal_names.h).
#ifndef VOSTREL_LITERAL_NAMES_C
#define VOSTREL_LITERAL_NAMES_C
#include "literal_names.h"
#include "event_record.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vostrel_impl {

namespace {

bool taken_apart(const char *path)
{
   return std::strpbrk(path, "?#") || std::strncmp(path, "file:", 5) == 0;
}

} // namespace

LiteralName::LiteralName(const char *path, bool made)
{
   if (!path || is_remote_name(path) || !taken_apart(path)) {
      name = path ? path : "";
      return;
   }
   const char *slash = std::strrchr(path, '/');
   const std::string folder = !made ? path : slash ? std::string(path, slash == path ? 1 : slash - path) : ".";
   fd = ::open(folder.c_str(), (made ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
   if (fd >= 0)
      name = "/proc/self/fd/" + std::to_string(fd) + (made ? std::string("/") + (slash ? slash + 1 : path) : "");
}

LiteralName::~LiteralName()
{
   if (fd >= 0)
      ::close(fd);
}

Int_t LiteralFile::SysStat(Int_t fd, Long_t *id, Long64_t *size, Long_t *flags, Long_t *modtime)
{
   struct stat st;
   if (::fstat(fd, &st) != 0)
      return 1;
   *id = static_cast<Long_t>((st.st_dev << 24) + st.st_ino); // as the framework's own
   *size = st.st_size;
   *flags = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH) ? 1 : 0) | (S_ISDIR(st.st_mode) ? 2 : 0) |
            (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) ? 4 : 0);
   *modtime = st.st_mtime;
   return 0;
}

TFile *open_literally(const char *filename, Option_t *option, Int_t compress, Int_t netopt)
{
   const LiteralName literal(filename, false);
   if (literal.fd < 0)
      return literal.name.empty() ? nullptr : TFile::Open(filename, option, "", compress, netopt);
   auto *file = new LiteralFile(literal.name.c_str(), option, "", compress);
   if (file->IsZombie()) {
      delete file;
      return nullptr;
   }
   file->SetName(filename);
   return file;
}

} // namespace vostrel_impl

#endif
