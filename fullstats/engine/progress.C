#include "progress.h"
#include "say.h"

#include <cstdio>
#include <unistd.h>

namespace vostrel_impl {

namespace {

std::string clock_text(double seconds)
{
   const auto s = static_cast<long>(seconds + 0.5);
   char text[32];
   std::snprintf(text, sizeof text, "%02ld:%02ld", s / 60, s % 60);
   return text;
}

// The run's pace at `now`: seconds since its start, entries a second, seconds left.
struct Pace {
   double elapsed, rate, left;
};

Pace pace(const ProgressBar &bar, Long64_t done, std::chrono::steady_clock::time_point now)
{
   const double elapsed = std::chrono::duration<double>(now - bar.start).count();
   const double rate = elapsed > 0 ? done / elapsed : 0;
   return {elapsed, rate, rate > 0 ? (bar.entries - done) / rate : 0};
}

// A line for a log, which keeps every line: what the bar shows, in words, and no control characters.
void say_progress(ProgressBar &bar, Long64_t done, const std::string &extra)
{
   const auto now = std::chrono::steady_clock::now();
   if (now - (bar.shown == decltype(bar.shown){} ? bar.start : bar.shown) < std::chrono::seconds(kProgressLineS))
      return;
   bar.shown = now;
   const Pace p = pace(bar, done, now);
   char line[512];
   std::snprintf(line, sizeof line, "%lld of %lld files whole, %lld of %lld entries (%d%%), %.0f entries/s, %s%s",
                 static_cast<long long>(bar.files_whole), static_cast<long long>(bar.files),
                 static_cast<long long>(done), static_cast<long long>(bar.entries),
                 bar.entries ? static_cast<int>(100 * done / bar.entries) : 100, p.rate,
                 p.rate > 0 ? (clock_text(p.left) + " left").c_str() : "time left unknown",
                 extra.c_str());
   say(line);
}

} // namespace

void show_progress(ProgressBar &bar, Long64_t done, Long64_t chunks_done, Long64_t chunks, const std::string &extra,
                   bool last)
{
   if (!bar.on) {
      if (bar.lines && !last)
         say_progress(bar, done, extra);
      return;
   }
   const auto now = std::chrono::steady_clock::now();
   if (!last && now - bar.shown < std::chrono::milliseconds(250))
      return;
   bar.shown = now;
   const Pace p = pace(bar, done, now);
   char line[512];
   const int n = std::snprintf(line, sizeof line, "\r%3d%% %lld/%lld [%s<%s, %.0f ev/s, %lld/%lld chunks%s]\x1b[K",
                               bar.entries ? static_cast<int>(100 * done / bar.entries) : 100,
                               static_cast<long long>(done), static_cast<long long>(bar.entries),
                               clock_text(p.elapsed).c_str(), clock_text(p.left).c_str(), p.rate,
                               static_cast<long long>(chunks_done), static_cast<long long>(chunks), extra.c_str());
   if (n > 0 && ::write(STDERR_FILENO, line, std::min<std::size_t>(n, sizeof line - 1)) < 0)
      bar.on = false; // a terminal gone: the run goes on without its bar
}

void end_progress(ProgressBar &bar)
{
   if (bar.on && ::write(STDERR_FILENO, "\n", 1) < 0)
      bar.on = false;
   bar.on = bar.lines = false;
}

} // namespace vostrel_impl
