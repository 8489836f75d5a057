// The installed command `fullstats`: the signals that end a run blocked before anything else of it
// runs, then the command's Python front in this process's place, which inherits the mask and what
// is pending. Python's own start-up (its site, its imports) takes tens of milliseconds, and a
// signal there would be a traceback or a "Fatal Python error" instead of the run's end.
// make setup builds it over the script that pip installs.
#include "interrupt.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
   sigset_t stops;
   sigemptyset(&stops);
   for (int signal : vostrel_impl::kStopSignals)
      sigaddset(&stops, signal);
   sigprocmask(SIG_BLOCK, &stops, nullptr);
   // the Python beside this program in the environment's bin/
   char self[PATH_MAX] = {};
   const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
   std::string python = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv[0]);
   python = python.substr(0, python.rfind('/') + 1) + "python";
   std::string module = "-m", name = "fullstats";
   std::vector<char *> words{python.data(), module.data(), name.data()};
   words.insert(words.end(), argv + 1, argv + argc);
   words.push_back(nullptr);
   ::execv(python.c_str(), words.data());
   std::fprintf(stderr, "fullstats: cannot start %s: %s\n", python.c_str(), std::strerror(errno));
   return 1;
}
