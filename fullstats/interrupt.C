#include "interrupt.h"
#include "say.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace vostrel_impl {

namespace {

void end_here(CtrlC &c)
{
   const std::lock_guard<std::recursive_mutex> held(c.lock);
   if (c.committed)
      return; // complete: the run finishes in a moment
   for (auto step = c.undo.rbegin(); step != c.undo.rend(); ++step) {
      try {
         step->second();
      } catch (...) { // the others still go, and the exit
      }
   }
   say_once(c);
   std::fflush(stdout);
   ::_exit(kInterrupted);
}

void watch(CtrlC &c)
{
   sigset_t only;
   sigemptyset(&only);
   sigaddset(&only, SIGINT);
   int signal = 0;
   while (sigwait(&only, &signal) != 0) {
   }
   c.asked = true;
   const timespec grace{kGraceMs / 1000, (kGraceMs % 1000) * 1000000L};
   sigtimedwait(&only, nullptr, &grace); // a second Ctrl-C, or the grace over
   end_here(c);
}

} // namespace

void start_ctrl_c(CtrlC &c)
{
   struct sigaction now{};
   if (sigaction(SIGINT, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
      return; // started in the background with Ctrl-C ignored: it stays so
   sigset_t only;
   sigemptyset(&only);
   sigaddset(&only, SIGINT);
   pthread_sigmask(SIG_BLOCK, &only, nullptr);
   std::thread([&c] { watch(c); }).detach();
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
   for (const std::string &line : c.last_words())
      say(line);
}

int interrupted(CtrlC &c)
{
   say_once(c);
   return kInterrupted;
}

Commit::Commit(CtrlC &c) : c_(c), held_(c.lock)
{
   check(c);
}

} // namespace vostrel_impl
