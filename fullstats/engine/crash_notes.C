#include "crash_notes.h"

#include <atomic>
#include <csignal>
#include <initializer_list>
#include <cstring>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vostrel_impl {

// What each thread of the run is doing, for a crash to name. A signal handler may not allocate,
// lock, format with stdio or reach a loaded library's thread_local (its first use on a thread
// allocates), so the notes are fixed slots of atomics, claimed by thread id, written under a
// sequence count and read by the handler as they stand. They are static because the handler has
// no other way to reach them.
constexpr int kCrashSlots = 256;
constexpr int kCrashText = 1024;

struct CrashSlot {
   std::atomic<long> thread{0};     // its thread id, 0 while free
   std::atomic<unsigned> written{0}; // odd while the note is being written
   std::atomic<bool> command{false};
   std::atomic<int> doing{kDoingNothing};
   std::atomic<Long64_t> first{0}, last{0};
   std::atomic<char> name[kCrashText];
};

struct CrashNotes {
   CrashSlot slots[kCrashSlots];
   std::atomic<bool> reporting{false};
};

static_assert(std::atomic<long>::is_always_lock_free && std::atomic<Long64_t>::is_always_lock_free &&
                 std::atomic<char>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free,
              "the crash notes are read inside a signal handler");

CrashNotes gCrashNotes; // zero at load: nothing to construct before a crash

long this_thread_id()
{
   return syscall(SYS_gettid);
}

// A stack of the thread's own for the handler, so that a crash by stack overflow is named too.
void give_signal_stack()
{
   stack_t now{};
   if (sigaltstack(nullptr, &now) == 0 && !(now.ss_flags & SS_DISABLE))
      return;
   constexpr std::size_t kSize = 1 << 16;
   stack_t mine{};
   mine.ss_sp = new char[kSize]; // the thread's for as long as the process lives
   mine.ss_size = kSize;
   sigaltstack(&mine, nullptr);
}

// The calling thread's slot, claimed at its first note; null when every slot is taken.
CrashSlot *own_slot()
{
   thread_local CrashSlot *mine = nullptr; // the writers' only: the handler looks slots up by id
   if (mine)
      return mine;
   const long me = this_thread_id();
   for (CrashSlot &slot : gCrashNotes.slots)
      if (slot.thread.load() == me) // a slot of an ended thread whose id came back
         return mine = &slot;
   for (CrashSlot &slot : gCrashNotes.slots) {
      long free = 0;
      if (slot.thread.compare_exchange_strong(free, me)) {
         give_signal_stack();
         return mine = &slot;
      }
   }
   return nullptr;
}

void note(CrashDoing doing, const char *name, Long64_t first, Long64_t last)
{
   CrashSlot *slot = own_slot();
   if (!slot)
      return;
   slot->written.fetch_add(1); // odd: a handler that reads the slot now knows it is changing
   std::atomic_thread_fence(std::memory_order_release);
   slot->doing.store(name && *name ? doing : kDoingNothing, std::memory_order_relaxed);
   slot->first.store(first, std::memory_order_relaxed);
   slot->last.store(last, std::memory_order_relaxed);
   int k = 0;
   for (; name && name[k] && k < kCrashText - 1; ++k)
      slot->name[k].store(name[k], std::memory_order_relaxed);
   slot->name[k].store(0, std::memory_order_relaxed);
   slot->written.fetch_add(1);
}

void note_chunk(const char *filename, Long64_t first, Long64_t last)
{
   note(last > first ? kDoingReading : kDoingOpening, filename, first, last);
}

// A line built in a buffer of the handler's stack: text and decimal numbers, nothing that allocates.
struct CrashLine {
   char text[kCrashText + 256];
   int size = 0;
   CrashLine &add(const char *s)
   {
      while (s && *s && size < int(sizeof text) - 1)
         text[size++] = *s++;
      return *this;
   }
   CrashLine &add(Long64_t n)
   {
      char digits[24];
      int k = 0;
      const bool negative = n < 0;
      unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(n) : n;
      do
         digits[k++] = char('0' + u % 10);
      while ((u /= 10) && k < 23);
      if (negative)
         add("-");
      while (k && size < int(sizeof text) - 1)
         text[size++] = digits[--k];
      return *this;
   }
   void say()
   {
      text[size < int(sizeof text) ? size : int(sizeof text) - 1] = '\n';
      for (int done = 0; done <= size;) {
         const ssize_t n = write(STDERR_FILENO, text + done, size + 1 - done);
         if (n <= 0)
            return;
         done += int(n);
      }
   }
};

// One slot as it stands: false when its note was being written meanwhile.
struct SlotView {
   long thread;
   bool command;
   int doing;
   Long64_t first, last;
   char name[kCrashText];
};

bool view(const CrashSlot &slot, SlotView &v)
{
   const unsigned before = slot.written.load();
   v.thread = slot.thread.load();
   v.command = slot.command.load();
   v.doing = slot.doing.load(std::memory_order_relaxed);
   v.first = slot.first.load(std::memory_order_relaxed);
   v.last = slot.last.load(std::memory_order_relaxed);
   for (int k = 0; k < kCrashText; ++k)
      v.name[k] = slot.name[k].load(std::memory_order_relaxed);
   v.name[kCrashText - 1] = 0;
   std::atomic_thread_fence(std::memory_order_acquire); // the loads above stay before the count's
   return before % 2 == 0 && slot.written.load(std::memory_order_relaxed) == before;
}

CrashLine &add_doing(CrashLine &line, const SlotView &v)
{
   switch (v.doing) {
   case kDoingOpening: return line.add("opening ").add(v.name);
   case kDoingReading: return line.add("reading ").add(v.name).add(", entries ").add(v.first).add(" to ").add(v.last - 1);
   case kDoingTaking:
      return line.add("taking the result of ").add(v.name).add(", entries ").add(v.first).add(" to ").add(v.last - 1);
   case kDoingJoining: return line.add("joining the copy ").add(v.name);
   case kDoingWaiting: return line.add("waiting for the chunks' results");
   default: return line.add(v.command ? "in the command itself" : "between chunks");
   }
}

extern "C" void name_threads_at_crash(int signal)
{
   if (gCrashNotes.reporting.exchange(true)) // another thread crashed first and names this one
      for (;;)
         pause();
   const long me = this_thread_id();
   bool named = false;
   for (const CrashSlot &slot : gCrashNotes.slots) {
      SlotView v;
      if (slot.thread.load() != me || !view(slot, v))
         continue;
      CrashLine line;
      if (v.doing == kDoingNothing)
         line.add(v.command ? "fullstats: crashed on the command's thread" : "fullstats: crashed between chunks");
      else
         add_doing(line.add("fullstats: crashed while "), v);
      line.say();
      named = true;
   }
   if (!named)
      CrashLine{}.add("fullstats: crashed on thread ").add(Long64_t(me)).add(", of which no note reads").say();
   CrashLine{}.add("fullstats: the run's threads at the crash:").say();
   for (const CrashSlot &slot : gCrashNotes.slots) {
      SlotView v;
      const bool whole = view(slot, v);
      if (!v.thread)
         continue;
      CrashLine line;
      line.add("fullstats:   thread ").add(Long64_t(v.thread));
      if (v.command)
         line.add(" (the command's)");
      if (v.thread == me)
         line.add(" (crashed)");
      line.add(": ");
      if (whole)
         add_doing(line, v);
      else
         line.add("(its note was being written)");
      line.say();
   }
   struct sigaction fallback{};
   fallback.sa_handler = SIG_DFL;
   sigaction(signal, &fallback, nullptr);
   raise(signal);
}

// The handler replaces the framework's, whose stack trace (a debugger attached to a dying
// multi-threaded process) may hang instead.
void name_chunks_on_crash(bool command)
{
   if (CrashSlot *slot = own_slot(); slot && command)
      slot->command.store(true);
   struct sigaction handler{};
   handler.sa_handler = name_threads_at_crash;
   handler.sa_flags = SA_ONSTACK;
   sigemptyset(&handler.sa_mask);
   for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
      sigaction(signal, &handler, nullptr);
}

} // namespace vostrel_impl
