// The framework's message handlers taken out while threads read side by side, put back by the last.
#ifndef VOSTREL_MESSAGE_HANDLERS_C
#define VOSTREL_MESSAGE_HANDLERS_C
#include "message_handlers.h"

#include <TROOT.h>
#include <TSeqCollection.h>
#include <TVirtualMutex.h>

#include <mutex>
#include <vector>

namespace vostrel_impl {

// The handlers taken out, and how many sections want them out. Never destroyed: a worker's
// sections last until its process ends, and nothing here may run in the framework's teardown.
struct MessageHandlersKept {
   std::mutex mutex;
   int active = 0;
   std::vector<TObject *> handlers;
};

MessageHandlersKept &message_handlers_kept()
{
   static auto *kept = new MessageHandlersKept;
   return *kept;
}

MessageHandlersOff::MessageHandlersOff()
{
   MessageHandlersKept &kept = message_handlers_kept();
   const std::lock_guard<std::mutex> lock(kept.mutex);
   if (kept.active++ > 0)
      return;
   R__LOCKGUARD(gROOTMutex);
   TSeqCollection *list = gROOT->GetListOfMessageHandlers();
   while (TObject *handler = list ? list->First() : nullptr) {
      list->Remove(handler);
      kept.handlers.push_back(handler);
   }
}

MessageHandlersOff::~MessageHandlersOff()
{
   MessageHandlersKept &kept = message_handlers_kept();
   const std::lock_guard<std::mutex> lock(kept.mutex);
   if (--kept.active > 0)
      return;
   R__LOCKGUARD(gROOTMutex);
   if (TSeqCollection *list = gROOT->GetListOfMessageHandlers())
      for (TObject *handler : kept.handlers)
         list->Add(handler);
   kept.handlers.clear();
}

} // namespace vostrel_impl

#endif
