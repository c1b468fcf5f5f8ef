#include "platform/drives/drive_type.h"

namespace cdl::platform {

// Drive letters do not exist here.
unsigned driveTypeOfRoot(const QString&) { return 0; }

}  // namespace cdl::platform
