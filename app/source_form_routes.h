#pragma once

namespace cdl {

struct AppShellFactories;

// Registers the source form ("SourceInstanceForm", "ConnectorSourceSetup") and the add-videos page
// ("AddVideoPage") with the source screens' routes, and gives the shell its add-videos page over
// its source manager and library.
void registerSourceFormRoutes(AppShellFactories& factories);

}  // namespace cdl
