// The services that the real and the test Keld answer alike, each handed to the part of the
// core that runs it. Each Keld's gate calls this for every number it does not answer itself.
#include <cstring>

#include "platform/keld/core.h"

namespace keld {

bool CommonService(uint32_t number, uintptr_t* args, uintptr_t& result) {
  switch (number) {
    case KD_SVC_CONTINUE:
      result = Continue(args);
      return true;
    case KD_SVC_RAISE:
      result = Raise(args);
      return true;
    case KD_SVC_ALLOC_PAGES:
      result = AllocPages(static_cast<uint32_t>(args[0]));
      return true;
    case KD_SVC_FREE_PAGES:
      result =
          FreePages(args[0]) ? STATUS_SUCCESS : static_cast<uint32_t>(STATUS_INVALID_PARAMETER);
      return true;
    case KD_SVC_HOST_CALL:
      result = HostCall(args);
      return true;
    case KD_SVC_HOST_REPLY:
      result = HostReply(args);
      return true;
    case KD_SVC_DEBUG_PRINT: {
      const char* text = reinterpret_cast<const char*>(args[0]);
      if (text != nullptr) WriteDebug(text, std::strlen(text));
      result = STATUS_SUCCESS;
      return true;
    }
    case KD_SVC_CHANNEL_OPEN:
      result = ChannelOpen(args);
      return true;
    case KD_SVC_CHANNEL_READ:
      result = ChannelRead(args);
      return true;
    case KD_SVC_CHANNEL_WRITE:
      result = ChannelWrite(args);
      return true;
    case KD_SVC_CHANNEL_CLOSE:
      result = ChannelClose(args);
      return true;
    case KD_SVC_EVENT_CREATE:
      result = static_cast<uint32_t>(EventCreate(reinterpret_cast<uintptr_t*>(args[3])));
      return true;
    case KD_SVC_EVENT_SIGNAL:
      result = static_cast<uint32_t>(EventSignal(args[0]));
      return true;
    case KD_SVC_EVENT_RESET:
      result = static_cast<uint32_t>(EventReset(args[0]));
      return true;
    case KD_SVC_EVENT_WAIT:
      result = static_cast<uint32_t>(EventWait(args[0], static_cast<uint32_t>(args[1])));
      return true;
    default:
      return false;
  }
}

}  // namespace keld
