// The engine's Ctrl-C for the command's Python front, through ctypes: a library of plain code,
// loaded before the framework, so that the signals are the engine's from the front's start on,
// with one grace, one set of exit statuses and one list of undo steps. Through cppyy, a call from
// a second thread entered the framework's interpreter while the command's thread was in it, and
// the command crashed or hung. A run on Dask gives the same CtrlC to the engine (run_command).
#include "interrupt.h"

#include "interrupt.C"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <poll.h>
#include <unistd.h>

namespace {

vostrel_impl::CtrlC &ctrl_c(void *c)
{
   return *static_cast<vostrel_impl::CtrlC *>(c);
}

// A plain function of the front's as a step: what it raises stays in Python.
std::function<void()> step(void (*f)())
{
   return [f] {
      if (f)
         f();
   };
}

} // namespace

extern "C" {

// The front's one CtrlC, alive to the process's end (the watcher thread holds it).
void *vostrel_ctrl_c()
{
   return new vostrel_impl::CtrlC;
}

// `fork` is Python's own, which must know that the process forked.
int vostrel_hold_signals(int (*fork)())
{
   return vostrel_impl::hold_signals([fork] { return static_cast<pid_t>(fork()); });
}

void vostrel_hear(void *c, int fd)
{
   vostrel_impl::hear(ctrl_c(c), fd);
}

// For a front that hands the pipe to the runner rather than hearing it: a signal waiting there,
// taken as heard.
void vostrel_take(void *c, int fd)
{
   pollfd waiting{fd, POLLIN, 0};
   unsigned char signal = 0;
   if (fd >= 0 && ::poll(&waiting, 1, 0) == 1 && ::read(fd, &signal, 1) == 1) {
      ctrl_c(c).heard = signal;
      ctrl_c(c).asked = true;
   }
}

// To the runner that this process execs: the pipe, open across exec and named where it looks.
void vostrel_hand_over(int fd)
{
   if (fd >= 0 && ::fcntl(fd, F_SETFD, 0) == 0)
      ::setenv(vostrel_impl::kHeldSignalsVariable, std::to_string(fd).c_str(), 1);
}

// The signal that asked the run to stop, 0 while none has.
int vostrel_asked(void *c)
{
   return ctrl_c(c).asked ? static_cast<int>(ctrl_c(c).heard) : 0;
}

int vostrel_on_end(void *c, void (*undo)())
{
   return vostrel_impl::on_end(ctrl_c(c), step(undo));
}

void vostrel_drop(void *c, int handle)
{
   vostrel_impl::drop(ctrl_c(c), handle);
}

void vostrel_halt_with(void *c, void (*halt)(int last))
{
   vostrel_impl::under(ctrl_c(c), [&] {
      ctrl_c(c).halt = [halt](bool last) {
         if (halt)
            halt(last);
      };
   });
}

int vostrel_interrupted(void *c)
{
   return vostrel_impl::interrupted(ctrl_c(c));
}

void vostrel_ended(void *c, int status)
{
   vostrel_impl::ended(ctrl_c(c), status);
}

} // extern "C"
