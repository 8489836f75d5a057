// The framework's errors on a thread kept as text while they are said as before.
#ifndef VOSTREL_ERROR_CAPTURE_C
#define VOSTREL_ERROR_CAPTURE_C
#include <TError.h>

#include <atomic>
#include <mutex>
#include <string>

namespace vostrel_impl {

// Who is capturing errors, and the handler that was in place before the first of them began.
struct ErrorCaptures {
   std::mutex mutex;
   int active = 0;
   std::atomic<ErrorHandlerFunc_t> previous{nullptr};
};

ErrorCaptures &error_captures()
{
   static ErrorCaptures captures;
   return captures;
}

thread_local std::string *tCapturedErrors = nullptr;

void capturing_error_handler(int level, Bool_t abort, const char *location, const char *message)
{
   if (tCapturedErrors && level >= kError)
      *tCapturedErrors += (tCapturedErrors->empty() ? "" : "; ") + std::string(message ? message : "");
   if (ErrorHandlerFunc_t previous = error_captures().previous.load())
      previous(level, abort, location, message);
}

// Keeps the errors said on this thread while it lives, passing every message on to the handler
// in place before, so that what is printed stays as it was. The handler is swapped by the first
// capture to begin and put back by the last to end, so captures on several threads share it.
struct ErrorCapture {
   explicit ErrorCapture(std::string &into)
   {
      ErrorCaptures &c = error_captures();
      const std::lock_guard<std::mutex> lock(c.mutex);
      if (c.active++ == 0)
         c.previous = SetErrorHandler(capturing_error_handler);
      tCapturedErrors = &into;
   }
   ~ErrorCapture()
   {
      ErrorCaptures &c = error_captures();
      const std::lock_guard<std::mutex> lock(c.mutex);
      tCapturedErrors = nullptr;
      if (--c.active == 0)
         SetErrorHandler(c.previous.load());
   }
   ErrorCapture(const ErrorCapture &) = delete;
   ErrorCapture &operator=(const ErrorCapture &) = delete;
};

} // namespace vostrel_impl

#endif
