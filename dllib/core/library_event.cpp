/*
 * Hands one event to up to two receivers in order: a posted WM_DL_EVENT, then a direct callback
 * that also gets the user value.
 */
#include "core/library_event.h"

#include "platform/message_loop.h"

void RaiseLibraryEvent(DlNotifyWindow window, DlEventCallback callback, uintptr_t userValue, uint32_t code,
                       uint32_t value) {
  if (window != 0) {
    platform::PostMessage(static_cast<platform::WindowId>(window), WM_DL_EVENT, code, static_cast<intptr_t>(value));
  }
  if (callback != nullptr) callback(code, value, userValue);
}
