#pragma once

#include <QString>

namespace cdl::platform {

// The Windows drive type of a root path such as "D:\" (5 is an optical drive); 0 when it cannot
// be determined, which is always the answer off Windows.
unsigned driveTypeOfRoot(const QString& root);

}  // namespace cdl::platform
