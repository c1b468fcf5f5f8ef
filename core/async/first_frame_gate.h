#pragma once

#include <QCoroTask>
#include <chrono>

namespace cdl {

// Work that may wait until the main window shows its first content (opening libraries that
// bring many others, whose loading slows every thread of the process) waits here while the
// program's start-up holds the gate. Without a hold the gate is open. UI thread only.

// Closes the gate until firstFrameShown(), or `atMost` from now.
void holdUntilFirstFrame(std::chrono::milliseconds atMost);

// Opens the gate: the window shows its first content.
void firstFrameShown();

// Returns once the gate is open (at once when it is).
QCoro::Task<void> afterFirstFrame();

}  // namespace cdl
