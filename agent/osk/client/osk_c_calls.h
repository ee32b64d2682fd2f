// Shared steps of the engine calls (private to the UI client library). Each call builds its
// request with the marshalling engine, exchanges it over the channel and reads the reply; every
// failed check is printed as an assertion with the source name osk_c.
#pragma once

#include "agent/osk/client/osk_c.h"
#include "hostbridge/marshal.h"

// The reporter of every engine call.
extern const MarshalReporter kOskReporter;

// Prints the assertion of `check` at `line` (for checks the calls make themselves).
void OskAssert(MarshalCheck check, int line);

// Finishes `request` as operation `id` and exchanges it. On return *reply is the reply block or
// null (a failed exchange counts as no reply: the reply check then fails), and *size its length.
// The request buffer is freed here. 0 when the request could not be finished.
int OskExchange(MarshalRequest* request, uint32_t id, BYTE** reply, uint32_t* size);

// A 32-bit value record (an out-argument, or with MARSHAL_RESULT the status). Exactly one value
// must come; `storage` may be null only where the caller passed no pointer.
int OskGetValue32(MarshalReply* reply, void* storage, MarshalCheck copy_check, uint32_t flags);

// Reads the status record that ends every reply into *status.
int OskGetStatus(MarshalReply* reply, KD_STATUS* status);

// Frees a reply block from OskExchange (null is ignored).
void OskFreeReply(BYTE* reply);

// Exchanges `request` as operation `id` for a reply whose only record is the status, and
// answers that status, or STATUS_UI_CALL_FAILED when there is no reply or a check fails.
KD_STATUS StatusOnlyCall(MarshalRequest* request, uint32_t id);
