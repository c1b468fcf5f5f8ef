#pragma once

#include "app/app_shell.h"

namespace cdl {

// The shell's home content in the running program: one HomePage over the shell's library and
// sources, kept while the shell builds its home again (its controller then reloads, and the
// list goes back to the top after videos were added). "Add videos" opens the shell's add-videos
// page; continue-watching tiles resume through the shell's history playback.
AppShellFactories::Screen homePageFactory();

}  // namespace cdl
