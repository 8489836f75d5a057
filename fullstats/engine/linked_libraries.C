// The libraries that the runner was started with, as the framework asks for them at its first load
// of a library (the thread library's, the pool's, a plugin's): its own answer runs `ldd` on the
// program, a shell and six processes at every run. The loader knows them already; this definition,
// in the program, takes the place of the framework's (a virtual function, looked up by name).
#include <TUnixSystem.h>

#include <link.h>
#include <string>
#include <unistd.h>

namespace {

// As the framework takes a name from `ldd`: a shared object's path, its version number cut
// (libz.so.1 as libz.so), kept only when readable so.
int add_library(struct dl_phdr_info *info, size_t, void *data)
{
   std::string name = info->dlpi_name ? info->dlpi_name : "";
   const std::size_t so = name.find(".so.");
   if (so != std::string::npos)
      name.erase(so + 3);
   if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0 && ::access(name.c_str(), R_OK) == 0) {
      auto &list = *static_cast<std::string *>(data);
      list += (list.empty() ? "" : " ") + name;
   }
   return 0;
}

} // namespace

const char *TUnixSystem::GetLinkedLibraries()
{
   // the first call's answer, as the framework keeps its own: what was loaded with the program
   static const std::string linked = [] {
      std::string list;
      ::dl_iterate_phdr(add_library, &list);
      return list;
   }();
   return linked.empty() ? nullptr : linked.c_str();
}
