#pragma once

class QAbstractScrollArea;

namespace cdl::test {

// Drags a scroll area's list by `dy` logical pixels (positive: down, a pull past the top when it
// is there) through its scroller's input, as a finger or the mouse does, at a hand's pace, then
// lets go and waits until the list has come to rest. False when it did not in time.
bool dragScrollArea(QAbstractScrollArea* area, int dy);

}  // namespace cdl::test
