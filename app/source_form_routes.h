#pragma once

namespace cdl {

struct AppShellFactories;

// Gives the shell its add-videos page (route "AddVideoPage") over the shell's source manager and
// library.
void registerSourceFormRoutes(AppShellFactories& factories);

}  // namespace cdl
