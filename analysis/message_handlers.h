// The framework's message handlers kept out of the way of threads that read side by side.
#ifndef VOSTREL_MESSAGE_HANDLERS_H
#define VOSTREL_MESSAGE_HANDLERS_H

namespace vostrel_impl {

// While one lives, the framework's message handlers are out of its list. TObject::Error and
// Warning report to them, and they count the messages in arrays that they grow without a lock:
// threads reading damaged files side by side, each reporting its bad baskets, corrupted the heap
// so. Made on the caller's thread before any thread of a pool starts; the last to end puts the
// handlers back.
struct MessageHandlersOff {
   MessageHandlersOff();
   ~MessageHandlersOff();
   MessageHandlersOff(const MessageHandlersOff &) = delete;
   MessageHandlersOff &operator=(const MessageHandlersOff &) = delete;
};

} // namespace vostrel_impl

#endif
