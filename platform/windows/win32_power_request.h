#pragma once

// Plain Win32 behind the power-request facility (PowerCreateRequest / PowerSetRequest /
// PowerClearRequest): no Qt here, so the mingw-w64 cross compiler checks it on every test run
// (build.WindowsFormsCompile).

#include <string>

namespace cdl::platform::win32 {

// A power request with a simple reason, or null when Windows made none. Closed by
// closePowerRequest.
void* createPowerRequest(const std::wstring& reason);
// Sets or clears the display-required (`display`) or the system-required request.
bool setPowerRequest(void* request, bool display);
bool clearPowerRequest(void* request, bool display);
void closePowerRequest(void* request);

}  // namespace cdl::platform::win32
