/*
 * Folds an ASCII letter to upper case, builds its root path and asks Windows for the drive type
 * there; another character gives 0 without a call.
 */
#include "platform/windows/win32_drive_type.h"

#include <windows.h>

namespace cdl::platform::win32 {

unsigned driveTypeOfLetter(wchar_t letter) {
  if (letter >= L'a' && letter <= L'z') letter = wchar_t(letter - L'a' + L'A');
  if (letter < L'A' || letter > L'Z') return 0;
  const wchar_t root[] = {letter, L':', L'\\', L'\0'};
  return GetDriveTypeW(root);
}

}  // namespace cdl::platform::win32
