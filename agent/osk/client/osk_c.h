// The trusted UI client library: the channel to the OSK engine, the six engine calls, event
// documents and their dispatch, and the message box.
//
// Layers, bottom up:
//   transport   TrConnect/TrRead/TrWrite over the Keld's channel services 0x300c-0x300f;
//   channel     UiConnect/UiDisconnect and lTransact: one length-prefixed request frame and
//               its reply frame under the channel lock;
//   engine      KdUi*: each call is one marshalled request and reply (hostbridge/marshal.h);
//               every failed check prints "Assertion Failed" with the source name osk_c;
//   events      UiParseEventDocument and the per-window dispatcher, on the XML reader;
//   message box KdRendMessageBox: a modal window with its own dispatcher and event loop.
//
// Every block handed to a caller (a reply, an event document, a property value) comes from the
// process heap and is freed by the caller with HeapFree(GetProcessHeap(), 0, p) or MemFree(p).
//
// Linking: the library dv_osk_client keeps KdUiSetProperty, KdUiGetProperty and the message box
// in their own objects, so a program links only the calls it uses.
#pragma once

#include "runtime/kd.h"

// ---- Statuses of this library ------------------------------------------------------------

inline constexpr NTSTATUS STATUS_UI_ALREADY_CONNECTED = static_cast<NTSTATUS>(0xC000201Cu);
inline constexpr NTSTATUS STATUS_UI_NOT_CONNECTED = static_cast<NTSTATUS>(0xC000201Du);
// Malformed event document, or a dispatch from inside a handler of the same dispatcher.
inline constexpr NTSTATUS STATUS_UI_BAD_EVENT = static_cast<NTSTATUS>(0xC0001000u);
// KdRendMessageBox without a message text.
inline constexpr NTSTATUS STATUS_UI_NO_MESSAGE = static_cast<NTSTATUS>(0xC0002013u);
// What an engine call returns after a failed check of its request or reply (the check itself
// is reported on the debug output).
inline constexpr NTSTATUS STATUS_UI_CALL_FAILED = STATUS_UNSUCCESSFUL;

// ---- Transport ---------------------------------------------------------------------------

// Opens the transport of the engine `engine_name` ("Osk" gives \Device\CvTrMgr\OskC). Stores 0
// in *handle first. An inaccessible name or handle gives 0xC000000D, no memory for the name
// 0xC0000017; otherwise the status of the open service.
NTSTATUS TrConnect(const WCHAR* engine_name, uint32_t* handle);
// One read of at most `length` bytes; on status 0, *count is the number of bytes delivered.
NTSTATUS TrRead(uint32_t handle, void* buffer, uint32_t length, uint32_t* count);
// One write of `length` bytes; returns the service status.
NTSTATUS TrWrite(uint32_t handle, const void* buffer, uint32_t length);
// Reads exactly `size` bytes (1), or fails (0) on a failed read or a read that delivers nothing.
// A size of 0 or less returns 1 at once.
int lReadTransport(uint32_t handle, void* buffer, int32_t size);

// ---- Channel (one per process) -----------------------------------------------------------

// 0 on success; 0xC000201C when already open; else the failure of LockInit or TrConnect.
NTSTATUS UiConnect(void);
// The close status; 0xC000201D when not open.
NTSTATUS UiDisconnect(void);
// Writes the request frame and reads the reply frame. 0 on success, with *reply a heap block of
// *reply_size bytes; 0x80004005 on any failure. After a failed read of the reply bytes the
// block is still stored in *reply and the caller frees it.
NTSTATUS lTransact(uint32_t request_size, const BYTE* request, uint32_t* reply_size, BYTE** reply);

// ---- Engine calls ------------------------------------------------------------------------

// Operation identifiers on the wire.
enum KdUiOperation : uint32_t {
  KD_UI_OP_CREATE_WINDOW = 0x1011,
  KD_UI_OP_DESTROY_WINDOW = 0x1012,
  KD_UI_OP_GET_EVENT = 0x1013,
  KD_UI_OP_SET_PROPERTY = 0x1014,
  KD_UI_OP_GET_PROPERTY = 0x1015,
  KD_UI_OP_SET_WINDOW_FLAG = 0x1019,
};

// Each returns the engine's KD_STATUS, or STATUS_UI_CALL_FAILED after a failed check.
// Success of a create is a non-negative status and a handle other than 0.
KD_STATUS KdUiCreateWindow(KD_UI_HANDLE* window, const WCHAR* markup, KD_UI_HANDLE parent);
KD_STATUS KdUiDestroyWindow(KD_UI_HANDLE window);
// *document must be a valid pointer; pass it holding null. It receives the next event document
// (a heap string) or null when the engine had none. `length` may be null.
KD_STATUS KdUiGetEvent(KD_UI_HANDLE window, WCHAR** document, ULONG* length);
// A null property name sets the element's text.
KD_STATUS KdUiSetProperty(KD_UI_HANDLE window, const WCHAR* element_id, const WCHAR* property_name,
                          const WCHAR* value);
// A null or empty property name reads the element's text, "Checked" the check state. *value
// must be a valid pointer holding null; it receives a heap string, or null.
KD_STATUS KdUiGetProperty(KD_UI_HANDLE window, const WCHAR* element_id, const WCHAR* property_name,
                          WCHAR** value);
KD_STATUS KdUiSetWindowFlag(KD_UI_HANDLE window, BOOL flag);

// ---- Event documents ---------------------------------------------------------------------

enum UiEventType : uint32_t {
  UI_EVENT_NONE = 0,  // no Action read yet
  UI_EVENT_CLICK = 1,
  UI_EVENT_ELAPSED = 2,
};

enum UiElementKind : uint32_t {
  UI_ELEMENT_TEXTBOX = 1,
  UI_ELEMENT_CHECKBOX = 2,
  UI_ELEMENT_RADIOBUTTON = 3,
};

enum UiCheckState : uint32_t {
  UI_CHECK_NOT_GIVEN = 0,
  UI_CHECK_CHECKED = 1,
  UI_CHECK_UNCHECKED = 2,
  UI_CHECK_INDETERMINATE = 3,
};

// One input element of the State part of an event.
struct UiEventElement {
  UiEventElement* next;  // the entry added before this one (the list is newest first)
  WCHAR* id;             // owned; null when the element had no ID
  uint32_t kind;         // UiElementKind
  uint32_t state;        // UiCheckState, for check boxes and radio buttons
  WCHAR* text;           // owned TextBox content; null when empty
};

struct UiEvent {
  uint32_t type;             // UiEventType
  WCHAR* id;                 // owned ID of the Action
  UiEventElement* elements;  // newest first (reverse document order)
};

// Parses one event document. On success *event is the record, or null when the document holds
// no Event element; on failure nothing is returned. Statuses: 0xC0001000 malformed, 0xC000009A
// no memory, 0xC000000D missing argument, or the XML reader's status.
KD_STATUS UiParseEventDocument(const WCHAR* document, UiEvent** event);
// Frees the event and everything it owns; sets *event to null. Null is ignored.
void UiEventFree(UiEvent** event);

// ---- Dispatch ----------------------------------------------------------------------------

struct UiDispatcher;

// Called for each registered entry whose identifier equals the event's ID. `element_id` is the
// entry's identifier, `user` the argument of the dispatch. A negative status stops the walk.
typedef KD_STATUS (*UiEventHandler)(KD_UI_HANDLE window, UiDispatcher* dispatcher,
                                    const WCHAR* element_id, void* user);

struct UiHandlerEntry {
  UiHandlerEntry* next;
  WCHAR* id;  // owned copy
  UiEventHandler handler;
};

// One per window. `current` is the last event dispatched: handlers and the code after a
// dispatch read the form's values from it until the next dispatch or the destroy.
struct UiDispatcher {
  uint32_t busy;  // 1 while a dispatch runs: a handler may not dispatch on its own dispatcher
  KD_UI_HANDLE window;
  UiEvent* current;
  UiHandlerEntry* handlers;  // newest first
};

// 0xC0000008 for window 0, 0xC000000D for a null out pointer, 0xC000009A without memory.
KD_STATUS UiDispatcherCreate(KD_UI_HANDLE window, UiDispatcher** dispatcher);
// Adds a handler for `element_id` (copied) at the head; a second one for the same id adds a
// second entry and both are called. 0xC0000008 null dispatcher, 0xC000000D null id or handler.
KD_STATUS UiDispatcherRegister(UiDispatcher* dispatcher, const WCHAR* element_id,
                               UiEventHandler handler);
// Parses `document`, makes it the current event and calls the matching handlers. Returns the
// parse failure, the status of the last handler called, or 0 when none matched; 0xC0001000
// when called from inside one of its own handlers.
KD_STATUS UiDispatcherDispatch(UiDispatcher* dispatcher, const WCHAR* document, void* user);
// Frees the current event, the handlers and the dispatcher. Null is ignored.
void UiDispatcherDestroy(UiDispatcher* dispatcher);

// ---- Message box -------------------------------------------------------------------------

// Button rows (the type argument).
enum KdMessageBoxType : uint32_t {
  KD_MB_OK = 0,
  KD_MB_OKCANCEL = 1,
  KD_MB_ABORTRETRYIGNORE = 2,
  KD_MB_YESNOCANCEL = 3,
  KD_MB_YESNO = 4,
  KD_MB_RETRYCANCEL = 5,
  KD_MB_CANCELTRYCONTINUE = 6,
};

// Codes of the pressed button (there are no 8 and 9).
enum KdMessageBoxResult : int32_t {
  KD_MB_RESULT_OK = 1,
  KD_MB_RESULT_CANCEL = 2,
  KD_MB_RESULT_ABORT = 3,
  KD_MB_RESULT_RETRY = 4,
  KD_MB_RESULT_IGNORE = 5,
  KD_MB_RESULT_YES = 6,
  KD_MB_RESULT_NO = 7,
  KD_MB_RESULT_TRYAGAIN = 10,
  KD_MB_RESULT_CONTINUE = 11,
};

// Shows a modal box over `parent` and runs its event loop until the first event document.
// Returns the pressed button's code, 0 for an event that matched no button, or a failure:
// 0xC0002013 no message, 0xC000000D type outside 0..6, 0xC0000017 no memory, 0xC0000001 the
// window was not created or the event named Close, Help or an unknown button, or the failure
// of the dispatch or of KdUiGetEvent. A null caption shows "Error". The owner name is not shown.
// The texts are inserted into the markup as they are (not escaped).
int32_t KdRendMessageBox(KD_UI_HANDLE parent, const WCHAR* owner_name, const WCHAR* message,
                         const WCHAR* caption, uint32_t type);
// The box's button handler: `user` points to the 32-bit result.
KD_STATUS MessageBoxButtonHandler(KD_UI_HANDLE window, UiDispatcher* dispatcher,
                                  const WCHAR* element_id, void* user);
