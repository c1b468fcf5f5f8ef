#pragma once

namespace cdl::player {

class PlayerPage;

// Registers the subtitle alignment panel with the page's panel host: the side panel that the
// page opens as PlayerPanel::alignment.
void installAlignmentPanel(PlayerPage& page);

}  // namespace cdl::player
