#pragma once

#include <QCoroTask>
#include <memory>

#include "packages/engine_router/routed_player_backend.h"

namespace cdl::player {

// The routed backend over the engines this machine has: VLC always, mpv when it is supported.
std::unique_ptr<media::RoutedPlayerBackend> createPlayerBackend();

// Whether any playback engine exists (always, since VLC is everywhere).
bool playbackEngineSupported();

// Starts the video output's graphics driver ahead of the first video view of the process. With
// `draw`, one shader is also compiled and run, so that the driver's code generator is up too.
void warmUpVideoOutput(bool draw = true);

// Opens the engines' libraries on a pool thread, ahead of the first playback of the process.
void preloadPlaybackEngines();

// Before the toolkit starts, in a process that plays soon (a player window's): what the engines'
// libraries need is read from their files meanwhile, ahead of preloadPlaybackEngines.
void listPlaybackEngineLibrariesAhead();

// As preloadPlaybackEngines, then starts the first player's engine on that thread too (a player
// window's process, which plays at once): the process's first default engine takes it.
void startPlaybackEngineAhead();

// Resumes once the engines' libraries are open (and the engine started ahead, if any, is ready),
// opening them if need be, without holding the caller's thread meanwhile. Making an engine before
// that would wait for the load where it is.
QCoro::Task<void> playbackEnginesLoaded();

}  // namespace cdl::player
