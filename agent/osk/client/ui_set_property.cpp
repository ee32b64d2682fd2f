// KdUiSetProperty: sets a property of an element of a window (a null name sets its text).
#include "agent/osk/client/osk_c_calls.h"

KD_STATUS KdUiSetProperty(KD_UI_HANDLE window, const WCHAR* element_id, const WCHAR* property_name,
                          const WCHAR* value) {
  MarshalRequest request;
  if (!MarshalRequestBegin(&request, &kOskReporter)) return STATUS_UI_CALL_FAILED;
  MarshalPutValue32(&request, window, MC_SERIALIZE_KD_UI_HANDLE);
  MarshalPutString(&request, element_id);
  MarshalPutString(&request, property_name);
  MarshalPutString(&request, value);
  return StatusOnlyCall(&request, KD_UI_OP_SET_PROPERTY);
}
