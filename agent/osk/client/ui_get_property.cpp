// KdUiGetProperty: reads a property of an element as a new heap string (a null or empty name
// reads its text, "Checked" its check state).
#include "agent/osk/client/osk_c_calls.h"

KD_STATUS KdUiGetProperty(KD_UI_HANDLE window, const WCHAR* element_id, const WCHAR* property_name,
                          WCHAR** value) {
  // Refused before anything is sent: the engine's answer would have nowhere to go.
  if (value == nullptr) {
    OskAssert(MC_VALUE_FOR_NULL_POINTER, __LINE__);
    return STATUS_UI_CALL_FAILED;
  }
  MarshalRequest request;
  if (!MarshalRequestBegin(&request, &kOskReporter)) return STATUS_UI_CALL_FAILED;
  MarshalPutValue32(&request, window, MC_SERIALIZE_KD_UI_HANDLE);
  MarshalPutString(&request, element_id);
  MarshalPutString(&request, property_name);
  BYTE* reply = nullptr;
  uint32_t size = 0;
  if (!OskExchange(&request, KD_UI_OP_GET_PROPERTY, &reply, &size)) return STATUS_UI_CALL_FAILED;

  KD_STATUS result = STATUS_UI_CALL_FAILED;
  KD_STATUS status = 0;
  MarshalReply in;
  if (MarshalReplyBegin(&in, reply, size, &kOskReporter) &&
      MarshalGetString(&in, value, 0, MARSHAL_CHECK_END) && OskGetStatus(&in, &status)) {
    result = status;
  }
  OskFreeReply(reply);
  return result;
}
