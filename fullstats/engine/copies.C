#include "copies.h"
#include "own_files.h"
#include "paths.h"
#include "run_error.h"
#include "say.h"

#include <unistd.h>

namespace vostrel_impl {

void add_recorded_skips(ChunkResult &result, const std::string &name, const std::vector<Long64_t> &entries,
                        const std::vector<std::string> &notes, Long64_t end)
{
   for (std::size_t k = 0; k < entries.size() && k < notes.size(); ++k) {
      const int row = copy_note_row(notes[k].c_str());
      if (entries[k] >= end || row < 0)
         continue;
      ++result.cuts[row];
      say(name + ": " + copy_note_message(notes[k].c_str()) + " (when the copy was made)");
   }
}

std::string copy_name(const std::string &name)
{
   if (!is_remote_name(name.c_str()))
      return base_name(name);
   // scheme://server/path?query#part: the path's last name
   const std::size_t server = name.find("://") + 3, path = std::min(name.find('/', server), name.size());
   const std::string rest = name.substr(path);
   return base_name(rest.substr(0, rest.find_first_of("?#")));
}

std::vector<std::string> copy_destinations(const std::string &folder, const std::vector<std::string> &names,
                                           bool force, const std::map<std::string, std::string> &taken,
                                           const std::set<std::string> &resumable)
{
   const std::string said = "--slim " + folder;
   if (exists(folder, false) && !is_folder(folder))
      throw RunError(said + " is not a folder");
   const std::string parent = is_folder(folder) ? folder : parent_of(absolute_path(folder));
   if (!is_folder(parent) || ::access(parent.c_str(), W_OK | X_OK) != 0)
      throw RunError(said + ": the folder " + parent + " does not exist or is not writable");
   std::map<std::string, std::string> local, seen;
   for (const std::string &n : names)
      if (!is_remote_name(n.c_str()))
         local[real_path(n)] = n;
   std::vector<std::string> copies;
   for (const std::string &name : names) {
      const std::string copy = join_path(absolute_path(folder), copy_name(name)), real = real_path(copy);
      if (local.count(real))
         throw RunError(said + ": the copy of " + name + " would replace the input " + local[real]);
      if (taken.count(real))
         throw RunError(said + ": the copy of " + name + " would replace " + taken.at(real));
      if (seen.count(real))
         throw RunError(said + ": " + seen[real] + " and " + name + " would both be copied to " + copy);
      if (is_folder(copy))
         throw RunError(said + ": " + copy + " is a folder");
      if (exists(copy, true) && !force && !resumable.count(real))
         throw RunError(said + ": " + copy + " exists; --force replaces it");
      if (const std::string why = not_replaceable(copy); !why.empty()) // not even with --force
         throw RunError(said + ": " + copy + " " + why + "; it is left as it is");
      seen[real] = name;
      copies.push_back(copy);
   }
   return copies;
}

} // namespace vostrel_impl
