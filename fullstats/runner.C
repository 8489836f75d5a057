// The runner: the full-statistics command as a program of its own, for a run on the framework's
// thread pool or serially, a merge and a description. The command's front (fullstats/__main__.py)
// parses and checks the command line, takes the output's lock, and starts this in its place:
// Ctrl-C, blocked, and the lock's descriptor carry over, and the framework is loaded here alone.
#include "interrupt.h"
#include "options.h"
#include "run.h"
#include "run_error.h"
#include "say.h"

#include <functional>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace vostrel_impl;

constexpr int kFailed = 1;

// The output's lock file, removed at every end of the run (Ctrl-C's too, last of all) while it is
// still held, so that a command that opened it meanwhile finds it gone.
std::function<void()> lock_released(const RunOptions &o)
{
   return [fd = o.lock_fd, path = o.lock_path] {
      if (fd < 0)
         return;
      ::unlink(path.c_str());
      ::close(fd);
   };
}

} // namespace

int main(int argc, char **argv)
{
   CtrlC ctrl_c;
   start_ctrl_c(ctrl_c);
   int status = kFailed;
   {
      RunOptions options;
      try {
         options = read_options(std::vector<std::string>(argv + 1, argv + argc));
      } catch (const RunError &e) {
         say(std::string(e.what()) + "; nothing written");
         return kFailed;
      }
      options.report_fd = report_out_of_the_frameworks_way();
      const OnEnd lock(ctrl_c, lock_released(options));
      status = !options.describe.empty() ? describe_command(options)
               : !options.merge.empty()  ? merge_command(options, ctrl_c)
                                         : run_command(options, ctrl_c);
   }
   // the results are on disk: the framework's teardown is not waited for
   std::fflush(stdout);
   std::fflush(stderr);
   ::_exit(status);
}
