// The command's lines on the error stream, "fullstats: " first: each one write, so that the
// framework's messages from the pool's threads never land inside a line; no access token in them.
#ifndef VOSTREL_FULLSTATS_SAY_H
#define VOSTREL_FULLSTATS_SAY_H

#include "credentials.h"

#include <string>
#include <unistd.h>

namespace vostrel_impl {

inline void say(const std::string &text)
{
   const std::string line = "fullstats: " + without_credentials(text) + "\n";
   for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n <= 0)
         return; // an error stream that takes nothing: the line is lost, not the run
      done += static_cast<std::size_t>(n);
   }
}

} // namespace vostrel_impl

#endif
