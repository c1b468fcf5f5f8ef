#pragma once

// Plain Win32 behind the drive-type facility: no Qt here, so the mingw-w64 cross compiler checks
// it on every test run (build.WindowsFormsCompile).

namespace cdl::platform::win32 {

// GetDriveTypeW of the root "<letter>:\" (5 is an optical drive); 0 when the letter is not A-Z.
unsigned driveTypeOfLetter(wchar_t letter);

}  // namespace cdl::platform::win32
