// The drive-type facility on Windows: the root's form is read here, the drive asked in win32_*.
#include "platform/drives/drive_type.h"
#include "platform/windows/win32_drive_type.h"

namespace cdl::platform {

unsigned driveTypeOfRoot(const QString& root) {
  if (root.size() != 3 || root.at(1) != QLatin1Char(':') ||
      (root.at(2) != QLatin1Char('\\') && root.at(2) != QLatin1Char('/')))
    return 0;
  return win32::driveTypeOfLetter(wchar_t(root.at(0).unicode()));
}

}  // namespace cdl::platform
