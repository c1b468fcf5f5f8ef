/*
 * Keeps a Windows power request behind an opaque pointer: created with a reason text, then set or
 * cleared per request type, and closed at the end. Given a null request, set and clear return
 * false and close does nothing.
 */
#include "platform/windows/win32_power_request.h"

#include <windows.h>

namespace cdl::platform::win32 {

namespace {

POWER_REQUEST_TYPE powerRequestTypeOf(bool display) {
  return display ? PowerRequestDisplayRequired : PowerRequestSystemRequired;
}

}  // namespace

void* createPowerRequest(const std::wstring& reason) {
  // Windows reads the reason while creating the request only; the copy may go afterwards.
  std::wstring text = reason;
  REASON_CONTEXT context{};
  context.Version = POWER_REQUEST_CONTEXT_VERSION;
  context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
  context.Reason.SimpleReasonString = text.data();
  HANDLE handle = PowerCreateRequest(&context);
  // PowerCreateRequest reports failure as INVALID_HANDLE_VALUE, which is not null; turning it into
  // null lets callers test the pointer alone.
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return nullptr;
  return handle;
}

bool setPowerRequest(void* request, bool display) {
  return request && PowerSetRequest(static_cast<HANDLE>(request), powerRequestTypeOf(display));
}

bool clearPowerRequest(void* request, bool display) {
  return request && PowerClearRequest(static_cast<HANDLE>(request), powerRequestTypeOf(display));
}

void closePowerRequest(void* request) {
  if (request) CloseHandle(static_cast<HANDLE>(request));
}

}  // namespace cdl::platform::win32
