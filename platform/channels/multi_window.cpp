/*
 * Keeps the process's one facility pointer without owning it; a facility destroyed while installed
 * resets it to null.
 */
#include "platform/channels/multi_window.h"

namespace cdl::platform {

namespace {
MultiWindow* g_multiWindow = nullptr;
}

MultiWindow::~MultiWindow() {
  if (g_multiWindow == this) g_multiWindow = nullptr;
}

MultiWindow* MultiWindow::instance() { return g_multiWindow; }

void MultiWindow::setInstance(MultiWindow* facility) { g_multiWindow = facility; }

}  // namespace cdl::platform
