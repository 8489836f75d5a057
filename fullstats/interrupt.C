#include "interrupt.h"
#include "say.h"

#include <csignal>
#include <cstdio>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace vostrel_impl {

namespace {

void end_here(CtrlC &c)
{
   const std::lock_guard<std::recursive_mutex> held(c.lock); // to the exit: nothing is committed meanwhile
   if (!end_steps(c, [] {}))
      return; // complete: the run finishes in a moment
   std::fflush(stdout);
   ::_exit(kInterrupted);
}

// Through a signal descriptor, not sigwait: the signal stays blocked in this thread too, so no
// thread of the run ever has it unblocked, even while it waits.
void watch(CtrlC &c, int fd)
{
   signalfd_siginfo info{};
   while (::read(fd, &info, sizeof info) != sizeof info) {
   }
   c.asked = true;
   pollfd second{fd, POLLIN, 0};
   ::poll(&second, 1, kGraceMs); // a second Ctrl-C, or the grace over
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
   const int fd = ::signalfd(-1, &only, SFD_CLOEXEC);
   if (fd < 0)
      return; // no descriptor: Ctrl-C stays pending, and the run ends as if it had not been pressed
   std::thread([&c, fd] { watch(c, fd); }).detach();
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

void ask(CtrlC &c)
{
   c.asked = true;
}

bool end_steps(CtrlC &c, const std::function<void()> &first)
{
   const std::lock_guard<std::recursive_mutex> held(c.lock);
   if (c.committed)
      return false;
   try {
      first();
   } catch (...) { // the undo steps still go
   }
   for (auto step = c.undo.rbegin(); step != c.undo.rend(); ++step) {
      try {
         step->second();
      } catch (...) { // the others still go, and the exit
      }
   }
   say_once(c);
   return true;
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

extern "C" void vostrel_ask(void *c)
{
   vostrel_impl::ask(*static_cast<vostrel_impl::CtrlC *>(c));
}

extern "C" int vostrel_end_steps(void *c, void (*first)())
{
   auto &ctrl_c = *static_cast<vostrel_impl::CtrlC *>(c);
   ctrl_c.lock.lock(); // held to the caller's exit, as the runner's own end holds it: nothing begun meanwhile
   if (vostrel_impl::end_steps(ctrl_c, [first] {
          if (first)
             first();
       }))
      return 1;
   ctrl_c.lock.unlock();
   return 0;
}
