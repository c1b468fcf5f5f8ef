#include <windows.h>

#include "platform/drives/drive_type.h"

namespace cdl::platform {

unsigned driveTypeOfRoot(const QString& root) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return 0;
  using LocalAllocFn = HLOCAL(WINAPI*)(UINT, SIZE_T);
  using LocalFreeFn = HLOCAL(WINAPI*)(HLOCAL);
  using GetDriveTypeFn = UINT(WINAPI*)(LPCWSTR);
  auto localAlloc = reinterpret_cast<LocalAllocFn>(GetProcAddress(kernel, "LocalAlloc"));
  auto localFree = reinterpret_cast<LocalFreeFn>(GetProcAddress(kernel, "LocalFree"));
  auto getDriveType = reinterpret_cast<GetDriveTypeFn>(GetProcAddress(kernel, "GetDriveTypeW"));
  if (!localAlloc || !localFree || !getDriveType || root.size() != 3) return 0;
  auto* path = static_cast<wchar_t*>(localAlloc(LMEM_ZEROINIT, 8));
  if (!path) return 0;
  path[0] = wchar_t(root.at(0).unicode());
  path[1] = L':';
  path[2] = L'\\';
  path[3] = 0;
  const UINT type = getDriveType(path);
  localFree(path);
  return type;
}

}  // namespace cdl::platform
