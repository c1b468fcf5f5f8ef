#pragma once

#include "app/app_shell.h"

namespace cdl {

// The sources destination: the sources page over the shell's source manager, its library's file
// sources (none without a library) and the shell's play operation.
AppShellFactories::Screen sourcePageFactory();

}  // namespace cdl
