// Starts the host's socket layer for the agent; the WSADATA record's contents are not used.
#include "agents/common/agents.h"

NTSTATUS StartHostSockets(void) {
  BYTE wsaData[400];
  return HostWSAStartup(0x202, wsaData) == 0 ? STATUS_SUCCESS : STATUS_REQUEST_FAILED;
}
