// The runner: the full-statistics command as a program of its own, for a run on the framework's
// thread pool or serially, a merge and a description. The command's front (fullstats/__main__.py)
// parses and checks the command line, takes the output's lock, and starts this in its place:
// Ctrl-C, blocked, and the lock's descriptor carry over, and the framework is loaded here alone.
#include "interrupt.h"
#include "options.h"
#include "run.h"
#include "run_error.h"
#include "say.h"

#if __has_include("framework_paths.h")
#include "framework_paths.h" // written by fullstats/build.C beside the runner
#else // compiled on its own: the framework asks for them itself
constexpr const char kLibrarySearchPath[] = "";
constexpr const char kHeaderSearchPath[] = "";
#endif

#include <TROOT.h>

#include <fcntl.h>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace vostrel_impl;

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

// The system's search paths for libraries and the compiler's for headers, as the build found them:
// the framework's interpreter otherwise asks the loader and the compiler again at every start, a
// process each (a user's own settings are kept).
void framework_paths_known()
{
   for (const auto &[name, value] : {std::make_pair("ROOT_LDSYSPATH", kLibrarySearchPath),
                                     std::make_pair("CLING_LDSYSPATH", kLibrarySearchPath),
                                     std::make_pair("CLING_CPPSYSINCL", kHeaderSearchPath)})
      if (*value)
         ::setenv(name, value, 0);
}

// The framework's thread safety switched on first, its error stream pointed away meanwhile: the
// helper processes that it started then (`ldd` on the program, before linked_libraries.C) and that
// were still writing when an interrupted run ended printed "printf: write error: Broken pipe"
// after the run's last line.
void thread_safety_quietly()
{
   const int away = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
   const int kept = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
   const bool moved = away >= 0 && kept >= 0 && ::dup2(away, STDERR_FILENO) >= 0;
   ROOT::EnableThreadSafety();
   if (moved)
      ::dup2(kept, STDERR_FILENO);
   for (const int fd : {away, kept})
      if (fd >= 0)
         ::close(fd);
}

} // namespace

int main(int argc, char **argv)
{
   framework_paths_known();
   CtrlC ctrl_c;
   int status = kRunFailed;
   {
      RunOptions options;
      try {
         options = read_options(std::vector<std::string>(argv + 1, argv + argc));
      } catch (const RunError &e) {
         say(std::string(e.what()) + "; nothing written");
         return kRunFailed;
      }
      // before the signals are heard: two that waited for the runner (sent as the front handed
      // over) end it at once, and the lock goes with it
      const OnEnd lock(ctrl_c, lock_released(options));
      start_ctrl_c(ctrl_c);
      options.report_fd = report_out_of_the_frameworks_way();
      under(ctrl_c, thread_safety_quietly); // an end from a signal says its line once the stream is back
      status = !options.describe.empty() ? describe_command(options, ctrl_c)
               : !options.merge.empty()  ? merge_command(options, ctrl_c)
                                         : run_command(options, ctrl_c, *local_executor(options));
   }
   // the results are on disk: the framework's teardown is not waited for
   std::fflush(stdout);
   std::fflush(stderr);
   ::_exit(status);
}
