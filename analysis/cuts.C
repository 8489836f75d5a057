// The cut table for the command, and the text that a run ends with.
#include "cuts.h"

#include <cstring>

namespace vostrel_impl {

std::string summary_line(long long truth_e, long long reco_e)
{
   return "truth e: " + std::to_string(truth_e) + "; reco e: " + std::to_string(reco_e);
}

const char *cut_label(int cut)
{
   return cut >= 0 && cut < kCutCount ? kCutRows[cut].label : "";
}

bool cut_is_skip(int cut)
{
   return cut >= 0 && cut < kCutCount && kCutRows[cut].skip;
}

int copy_note_row(const char *note)
{
   for (const CutRow &row : kCutRows) {
      const std::size_t n = std::strlen(row.label);
      if (row.skip && note && std::strncmp(note, row.label, n) == 0 && std::strncmp(note + n, "; ", 2) == 0)
         return row.cut;
   }
   return -1;
}

const char *copy_note_message(const char *note)
{
   const int row = copy_note_row(note);
   return row < 0 ? "" : note + std::strlen(kCutRows[row].label) + 2;
}

} // namespace vostrel_impl
