// The command's lines on the error stream, "fullstats: " first: each one write, so that the
// framework's messages from the pool's threads never land inside a line; no access token in them.
#ifndef VOSTREL_FULLSTATS_SAY_H
#define VOSTREL_FULLSTATS_SAY_H

#include "credentials.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace vostrel_impl {

// All of `text` to the descriptor, unless it takes nothing more: then the text is lost, not the run.
inline void write_all(int fd, const std::string &text)
{
   for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0)
         return;
      done += static_cast<std::size_t>(n);
   }
}

inline void say(const std::string &text)
{
   write_all(STDERR_FILENO, "fullstats: " + without_credentials(text) + "\n");
}

// Standard output carries the report alone: the framework prints some words of its own there
// (" file probably overwritten: stopping reporting error messages"), so the runner keeps the
// stream it was given for the report and points descriptor 1 at the error stream. Gives where
// the report goes (standard output itself, if it cannot be moved).
inline int report_out_of_the_frameworks_way()
{
   const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
   if (kept < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
      return STDOUT_FILENO;
   return kept;
}

} // namespace vostrel_impl

#endif
