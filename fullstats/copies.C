#include "copies.h"
#include "say.h"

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

} // namespace vostrel_impl
