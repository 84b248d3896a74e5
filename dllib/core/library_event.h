#pragma once
// Raising an event to the application: post WM_DL_EVENT to the notify window when one is set, then
// call the callback when one is set. Both the jobs and the job manager raise events this way.

#include <cstdint>

#include "dllib.h"

void RaiseLibraryEvent(DlNotifyWindow window, DlEventCallback callback, uintptr_t userValue, uint32_t code,
                       uint32_t value);
