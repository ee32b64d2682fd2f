// The event loop of an agent's window: fetch each event document, dispatch it with the done
// flag as the handlers' argument, free it; until a handler sets the flag or the engine fails.
#include "agents/common/agents.h"

void RunEventLoop(KD_UI_HANDLE window, UiDispatcher* dispatcher, uint32_t* done) {
  KD_STATUS status = 0;
  while (status >= 0 && *done == 0) {
    WCHAR* document = nullptr;
    ULONG length = 0;
    status = KdUiGetEvent(window, &document, &length);
    if (document != nullptr) {
      if (status >= 0) UiDispatcherDispatch(dispatcher, document, done);
      HeapFree(GetProcessHeap(), 0, document);
    }
  }
}
