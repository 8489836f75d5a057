// The messages of the event loop: said at once, or kept by a task of the pool for the caller.
#ifndef VOSTREL_MESSAGES_C
#define VOSTREL_MESSAGES_C
#include <TError.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vostrel_impl {

// The messages of a range of entries: said at once on the caller's thread, or kept (by a task of
// the thread pool) to be said in entry order when the tasks are done.
struct Messages {
   bool keep = false;
   std::vector<std::pair<int, std::string>> kept; // level (kInfo, kWarning, kError), text
};

void say_now(int level, const char *text)
{
   if (level >= kError)
      Error("vostrel", "%s", text);
   else if (level >= kWarning)
      Warning("vostrel", "%s", text);
   else
      Info("vostrel", "%s", text);
}

void say(Messages &messages, int level, const char *format, ...)
{
   char text[512];
   va_list args;
   va_start(args, format);
   std::vsnprintf(text, sizeof text, format, args);
   va_end(args);
   if (messages.keep)
      messages.kept.emplace_back(level, text);
   else
      say_now(level, text);
}

} // namespace vostrel_impl

#endif
