// Reads a value of a window's form through its dispatcher.
#pragma once

#include "agent/osk/client/osk_c.h"
#include "runtime/runtime.h"

// A new process-heap string in *value (the caller frees it with HeapFree): a TextBox's text, or
// the check state ("Checked", "Unchecked", "Indeterminate") of a CheckBox or RadioButton under
// the property "Checked", taken from the dispatcher's last event; anything else is asked from the
// engine with KdUiGetProperty, whose status is returned. 0xC0000008 without a dispatcher;
// 0xC000000D for a missing or empty identifier, a missing out pointer or a dispatcher of all
// ones; 0xC000009A when the copy cannot be allocated.
KD_STATUS UiDispatcherGetValue(UiDispatcher* dispatcher, const WCHAR* element_id,
                               const WCHAR* property_name, WCHAR** value);
