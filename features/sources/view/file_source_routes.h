#pragma once

namespace cdl {

// Registers the scan scope page ("ScanScopePage") and the file browser
// ("FileSourceBrowserPage") as source routes, and the file-source controller and rows as the
// sources page's file-source port.
void registerFileSourceRoutes();

}  // namespace cdl
