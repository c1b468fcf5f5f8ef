#pragma once

#include <QCoroTask>
#include <QStringList>

#include <memory>
#include <optional>

#include "data/library/library_sync.h"
#include "data/storage/server_environment.h"

namespace cdl {

class AccountSyncService;
namespace platform {
class MultiWindow;
}

// The first argument of an engine started as a separate player window.
inline constexpr const char kPlayerWindowArgument[] = "multi_window";

// In a player window ("multi_window", window id, JSON object), the target named by the JSON
// member "serverEnvironment"; nullopt when absent, unknown, or in the main window. A third
// argument that is not a JSON object throws std::invalid_argument.
std::optional<ServerTarget> playerWindowServerTarget(const QStringList& arguments);

// In a player window's process, called before the toolkit starts with the command line's
// arguments: the engine's library files are read meanwhile, ahead of its load. Nothing in the
// main window.
void readPlayerWindowEngineAhead(const QStringList& arguments);

// The sync engine of a player window's library: it queues what the main window's engine sends;
// with no main window (none joined, or its socket closed since) its cycles run on a thread of
// their own, off the thread that paints the picture.
std::unique_ptr<LibrarySync> playerWindowSync(LibraryService& service);
// The same choice for an engine that runs no cycles, by the window's facility (none: no main
// window).
void sendWithoutMainWindow(AccountSyncService& engine, platform::MultiWindow* facility);

// In a player window: decodes its JSON arguments ("{}" when fewer than three arguments), shows the
// root view with the player-window page and answers true. Answers false in the main window. A
// third argument that is not a JSON object is passed on as std::invalid_argument.
QCoro::Task<bool> runPlayerWindowIfRequested(QStringList arguments);

}  // namespace cdl
