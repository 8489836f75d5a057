// The signals that end a run (Ctrl-C, a batch system's SIGTERM, a terminal's SIGHUP), wherever it
// runs: in the runner, or in the command's Python front on Dask (through fullstats/engine/ctrl_c.C). They
// are blocked in every thread (the front blocks them first, and the mask outlives exec) and taken by
// a process of their own, the run's parent: the framework sets SIGINT to ignored and back around
// each write of a file, which drops a signal pending in the process that writes. The parent hands
// each one over through a pipe, and a thread of the run hears it there. The run looks at it where
// it can stop (`check`). If the run has not ended within kGraceMs, or at a second signal, it is
// ended from that thread: what still runs halted, what it was writing removed, newest first, the
// line said, exit 128 + the signal.
#ifndef VOSTREL_FULLSTATS_INTERRUPT_H
#define VOSTREL_FULLSTATS_INTERRUPT_H

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vostrel_impl {

constexpr int kGraceMs = 500;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The exit status of a run ended by `signal`, as a shell gives it to a process killed by it.
int interrupted_status(int signal);
// The first words of the line of a run ended by `signal`: "interrupted" for Ctrl-C, else naming it.
std::string interrupted_by(int signal);

struct Interrupted {}; // thrown by check(): the run unwinds to its end

struct CtrlC {
   std::atomic<bool> asked{false};
   std::atomic<int> heard{SIGINT}; // the signal that asked
   std::recursive_mutex lock; // a commit against an end from the signal's thread; the line said once
   bool committed = false; // the results in place, or the command at its end: Ctrl-C changes nothing
   bool said = false;
   std::vector<std::pair<int, std::function<void()>>> undo; // what an end from there removes, oldest first
   int handles = 0;
   // what was kept, said after interrupted_by(heard) and "; ", then the lines after it
   std::function<std::vector<std::string>()> last_words = [] { return std::vector<std::string>{"nothing written"}; };
   // what still runs and may write (a cluster's processes): ended before any undo step, and again
   // (`last`) right before the process exits, with what started meanwhile
   std::function<void(bool last)> halt = [](bool) {};
   int ended = -1; // the command's status once it has said its end: a signal then ends what is left
};

// The signal pipe's reading end, in a process started by one that holds the signals already
// (the runner, exec'ed by the command's front): its number in this variable.
constexpr const char kHeldSignalsVariable[] = "VOSTREL_SIGNALS_FD";

// Before any other thread starts: the process's parent from here on holds the signals (those not
// ignored when it started) until the run, its child, ends, and exits as it did; `fork` makes the
// child (Python's own, in the front, which must know of it). Gives the reading end of the pipe
// they come through in the run, -1 with none to hold (all ignored, or no pipe).
int hold_signals(const std::function<pid_t()> &fork);
// The run hears them from `fd`: the first asks it to stop, the second or the grace's end ends it.
void hear(CtrlC &c, int fd);
// Both, unless the process was started holding them already (kHeldSignalsVariable): then only heard.
void start_ctrl_c(CtrlC &c);
void check(CtrlC &c);
int on_end(CtrlC &c, std::function<void()> undo);
void drop(CtrlC &c, int handle);
void say_once(CtrlC &c);
// The run's own end once it has stopped its work: what still runs halted, the lines said, the
// status to exit with.
int interrupted(CtrlC &c);
// The command's end said with `status`: from here a signal halts what is left, undoes what is
// still registered (a lock, a scratch folder), says nothing and exits with `status`.
void ended(CtrlC &c, int status);


// A change of what an end from Ctrl-C removes or says, made under its lock: that end runs on the
// signal's thread and reads it while the run's own thread makes it.
template <class Change>
void under(CtrlC &c, Change change)
{
   const std::lock_guard<std::recursive_mutex> held(c.lock);
   change();
}

// The results put in place, or not at all: once in place the run is complete, and a Ctrl-C then
// changes nothing.
class Commit {
public:
   explicit Commit(CtrlC &c);
   void done() { c_.committed = true; }
   Commit(const Commit &) = delete;
   Commit &operator=(const Commit &) = delete;

private:
   CtrlC &c_;
   std::lock_guard<std::recursive_mutex> held_;
};

// What a scope undoes on every way out: at its end, or at an end from the signal's thread (newest
// first), once, under the lock.
class OnEnd {
public:
   OnEnd(CtrlC &c, std::function<void()> undo) : c_(c), undo_(std::move(undo)), handle_(on_end(c, undo_)) {}
   ~OnEnd()
   {
      under(c_, [this] {
         drop(c_, handle_);
         try {
            undo_();
         } catch (...) { // a scope's end goes on
         }
      });
   }
   OnEnd(const OnEnd &) = delete;
   OnEnd &operator=(const OnEnd &) = delete;

private:
   CtrlC &c_;
   std::function<void()> undo_;
   int handle_;
};

} // namespace vostrel_impl

#endif
