// The signals that end a run (Ctrl-C, a batch system's SIGTERM, a terminal's SIGHUP), in the
// runner. They are blocked in every thread (the command's front blocks them before it starts the
// runner, and the mask outlives exec) and taken by a process of their own, the runner's parent:
// the framework sets SIGINT to ignored and back around each write of a file, which drops a
// signal pending in the process that writes. The parent hands each one over through a pipe, and
// a thread of the run hears it there. The run looks at it where it can stop (`check`). If the run
// has not ended within kGraceMs, or at a second signal, it is ended from that thread: what it was
// writing removed, newest first, the line said, exit 128 + the signal.
#ifndef VOSTREL_FULLSTATS_INTERRUPT_H
#define VOSTREL_FULLSTATS_INTERRUPT_H

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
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
};

// Before any other thread starts: the runner's parent from here on holds the signals (those not
// ignored when it started) until the run, its child, ends, and exits as it did.
void start_ctrl_c(CtrlC &c);
void check(CtrlC &c);
int on_end(CtrlC &c, std::function<void()> undo);
void drop(CtrlC &c, int handle);
void say_once(CtrlC &c);
// The run's own end once it has stopped its work: the lines said, the status to exit with.
int interrupted(CtrlC &c);

// For a caller that takes the signals with a watcher of its own (Python's, in a run on Dask):
// `signal` heard; and its end from there, false when the run is complete, else `first` (what
// keeps writing ended), the run's undo steps and its line, the caller exiting after.
void ask(CtrlC &c, int signal);
bool end_steps(CtrlC &c, const std::function<void()> &first);

} // namespace vostrel_impl

// The same two for Python's watcher thread, which calls them through ctypes: the interpreter,
// which cppyy's calls and conversions enter, must not be entered from a second thread while the
// run's thread may be in it (loading the libraries, setting up the run, drawing), or its memory is
// corrupted. `c` is the address of the run's CtrlC, `signal` the one heard; `first` a plain function, or null; 1 when ended,
// the run's lock then held to the exit.
extern "C" void vostrel_ask(void *c, int signal);
extern "C" int vostrel_end_steps(void *c, void (*first)());

namespace vostrel_impl {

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
