#include "interrupt.h"
#include "say.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vostrel_impl {

namespace {

// The interrupted run's line is its last: what a thread still unwinding or the process's teardown
// would say after it (a Dask worker's finalizer, the framework on the standard output that the
// runner points at the error stream) goes nowhere.
void silence_after_the_last_line()
{
   struct stat out {}, err {};
   const bool same = ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
                     out.st_dev == err.st_dev && out.st_ino == err.st_ino;
   const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
   if (null < 0)
      return;
   std::fflush(stdout);
   if (same)
      ::dup2(null, STDOUT_FILENO);
   ::dup2(null, STDERR_FILENO);
   ::close(null);
}

void guarded(const std::function<void()> &step)
{
   try {
      step();
   } catch (...) { // what comes after it still goes, and the exit
   }
}

void end_here(CtrlC &c)
{
   const std::lock_guard<std::recursive_mutex> held(c.lock); // to the exit: nothing is committed meanwhile
   if (c.committed && c.ended < 0)
      return; // complete: the run finishes in a moment
   guarded([&c] { c.halt(false); }); // first: its processes may still be writing what is undone next
   for (auto step = c.undo.rbegin(); step != c.undo.rend(); ++step)
      guarded(step->second); // newest first, as the run's own unwinding: the output's lock goes last
   if (c.ended < 0)
      say_once(c); // a command that has said its end says nothing more
   guarded([&c] { c.halt(true); });
   std::fflush(stdout);
   ::_exit(c.ended < 0 ? interrupted_status(c.heard) : c.ended);
}

// The signals handed over by the parent, a byte each; the second, or the grace over, ends the
// run from here. A run complete by then finishes by itself, and a signal after that ends what is
// left of it once it has said its end. The pipe's end without a byte is the parent's death, which
// kills this process.
void watch(CtrlC &c, int fd)
{
   for (bool first = true;; first = false) {
      unsigned char signal = 0;
      ssize_t n;
      while ((n = ::read(fd, &signal, 1)) < 0 && errno == EINTR) {
      }
      if (n != 1)
         return;
      if (first) {
         c.heard = signal;
         c.asked = true;
         pollfd second{fd, POLLIN, 0};
         while (::poll(&second, 1, kGraceMs) < 0 && errno == EINTR) {
         }
      }
      end_here(c);
   }
}

// The run's parent: every signal of `stops` handed to the run, its child, until it ends; then
// this process ends as it did. A single thread, which writes no file: nothing drops a signal here.
[[noreturn]] void hold(pid_t run, int to_run, const sigset_t &stops)
{
   sigset_t heard = stops;
   sigaddset(&heard, SIGCHLD);
   for (;;) {
      int status = 0;
      if (::waitpid(run, &status, WNOHANG) == run) {
         if (WIFEXITED(status))
            ::_exit(WEXITSTATUS(status));
         const int killed = WTERMSIG(status); // a crash: the same signal's end, as the shell sees it
         std::signal(killed, SIG_DFL);
         sigset_t only;
         sigemptyset(&only);
         sigaddset(&only, killed);
         sigprocmask(SIG_UNBLOCK, &only, nullptr);
         std::raise(killed);
         ::_exit(interrupted_status(killed));
      }
      const int signal = sigwaitinfo(&heard, nullptr);
      if (signal > 0 && signal != SIGCHLD) {
         const unsigned char byte = static_cast<unsigned char>(signal);
         while (::write(to_run, &byte, 1) < 0 && errno == EINTR) {
         }
      }
   }
}

// The pipe of a parent that holds the signals already, named in kHeldSignalsVariable by the
// process that exec'ed this one; -1 without one. The variable goes: nothing this starts inherits it.
int held_already()
{
   const char *named = std::getenv(kHeldSignalsVariable);
   char *end = nullptr;
   const long fd = named ? std::strtol(named, &end, 10) : -1;
   const bool number = named && *named && end && !*end && fd > STDERR_FILENO && fd < 65536;
   ::unsetenv(kHeldSignalsVariable);
   struct stat st {};
   if (!number || ::fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode))
      return -1;
   ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
   return static_cast<int>(fd);
}

sigset_t stop_signals()
{
   sigset_t stops;
   sigemptyset(&stops);
   for (int signal : kStopSignals) {
      struct sigaction now{};
      if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
         sigaddset(&stops, signal); // one ignored when it started (in the background, nohup) stays so
   }
   return stops;
}

} // namespace

int interrupted_status(int signal)
{
   return 128 + signal;
}

std::string interrupted_by(int signal)
{
   if (signal == SIGINT)
      return "interrupted";
   const char *name = sigabbrev_np(signal);
   return std::string("interrupted by SIG") + (name ? name : std::to_string(signal).c_str());
}

int hold_signals(const std::function<pid_t()> &fork)
{
   const sigset_t stops = stop_signals();
   if (sigisemptyset(&stops))
      return -1;
   sigset_t with_children = stops, before;
   sigaddset(&with_children, SIGCHLD);
   pthread_sigmask(SIG_BLOCK, &with_children, &before); // SIGCHLD too, before the child can end
   int pipe[2];
   if (::pipe2(pipe, O_CLOEXEC) != 0)
      return -1; // no pipe: the signals stay blocked, and the run ends as if none had come
   const pid_t parent = ::getpid();
   const pid_t run = fork();
   if (run > 0) {
      ::close(pipe[0]);
      hold(run, pipe[1], stops);
   }
   ::close(pipe[1]);
   if (run < 0) {
      ::close(pipe[0]);
      return -1;
   }
   if (!sigismember(&before, SIGCHLD)) {
      sigset_t children;
      sigemptyset(&children);
      sigaddset(&children, SIGCHLD);
      pthread_sigmask(SIG_UNBLOCK, &children, nullptr);
   }
   ::prctl(PR_SET_PDEATHSIG, SIGKILL); // kill -9 of the command is the run's end too
   if (::getppid() != parent)
      ::_exit(interrupted_status(SIGKILL));
   // a process of the run whose parent ended (a Dask worker whose nanny closed first) stays the
   // run's, so that its end still finds it
   ::prctl(PR_SET_CHILD_SUBREAPER, 1);
   return pipe[0];
}

void hear(CtrlC &c, int fd)
{
   if (fd >= 0)
      std::thread([&c, fd] { watch(c, fd); }).detach();
}

void start_ctrl_c(CtrlC &c)
{
   const int held = held_already();
   hear(c, held >= 0 ? held : hold_signals([] { return ::fork(); }));
}

void check(CtrlC &c)
{
   if (c.asked)
      throw Interrupted{};
}

int on_end(CtrlC &c, std::function<void()> undo)
{
   const std::lock_guard<std::recursive_mutex> held(c.lock);
   c.undo.emplace_back(++c.handles, std::move(undo));
   return c.handles;
}

void drop(CtrlC &c, int handle)
{
   const std::lock_guard<std::recursive_mutex> held(c.lock);
   for (auto step = c.undo.begin(); step != c.undo.end(); ++step)
      if (step->first == handle) {
         c.undo.erase(step);
         return;
      }
}

void say_once(CtrlC &c)
{
   const std::lock_guard<std::recursive_mutex> held(c.lock);
   if (c.said)
      return;
   c.said = true;
   const std::vector<std::string> lines = c.last_words();
   for (std::size_t k = 0; k < lines.size(); ++k)
      say(k ? lines[k] : interrupted_by(c.heard) + "; " + lines[k]);
   silence_after_the_last_line();
}

int interrupted(CtrlC &c)
{
   const std::lock_guard<std::recursive_mutex> held(c.lock);
   guarded([&c] { c.halt(false); }); // first: a process of the run says nothing after the line
   say_once(c);
   return interrupted_status(c.heard);
}

void ended(CtrlC &c, int status)
{
   const std::lock_guard<std::recursive_mutex> held(c.lock);
   c.committed = true;
   c.ended = status;
}

Commit::Commit(CtrlC &c) : c_(c), held_(c.lock)
{
   check(c);
}

} // namespace vostrel_impl
