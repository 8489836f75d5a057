// Local file names as the user wrote them (see literal_names.h).
#ifndef VOSTREL_LITERAL_NAMES_C
#define VOSTREL_LITERAL_NAMES_C
#include "literal_names.h"
#include "event_record.h"

#include <cstring>
#include <fcntl.h>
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

TFile *open_literally(const char *filename, Option_t *option, Int_t compress, Int_t netopt)
{
   const LiteralName literal(filename, false);
   if (literal.name.empty())
      return nullptr;
   TFile *file = TFile::Open(literal.name.c_str(), option, "", compress, netopt);
   if (file && literal.fd >= 0)
      file->SetName(filename);
   return file;
}

} // namespace vostrel_impl

#endif
