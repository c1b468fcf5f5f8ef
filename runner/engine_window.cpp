/*
 * Runs one engine inside a host window and ties the lifetimes of its channels to it. Opening the
 * window builds the engine, registers the plugins, attaches the per-window channel tables and then
 * calls the project's entry point; destroying it undoes this with the engine last. A player window
 * asks its application before closing, while the main window first closes its player windows and
 * then closes itself in a second pass. The command-line decoding for the entry point is here too.
 */
#include "runner/engine_window.h"

#include <QEvent>
#include <QStringDecoder>

#include "core/async/detach.h"
#include "platform/channels/window_processes.h"
#include "platform/vlc_player/vlc_player_plugin.h"
#include "runner/picture_in_picture_channel.h"
#include "runner/player_window_channel.h"
#include "runner/screen_awake_channel.h"

namespace cdl::runner {

EngineWindow::EngineWindow(EngineProject project) : project_(std::move(project)) {}

EngineWindow::~EngineWindow() {
  // Done here because, once the base destructor runs, virtual calls no longer reach this class's
  // onWindowDestroyed and the tables would keep their entries.
  if (nativeHandle()) destroyWindow();
}

bool EngineWindow::onWindowCreated() {
  if (!HostWindow::onWindowCreated()) return false;
  // The channel uses the old engine's messenger, so it goes before that engine when a window is
  // opened again.
  transferStorage_.reset();
  engine_.reset();
  engine_ = std::make_unique<platform::Engine>(project_.entrypointArguments);
  registerPlugins(engine_.get());
  // Connected before the entry point runs, so a root view set there is embedded.
  connect(engine_.get(), &platform::Engine::rootViewChanged, this,
          [this](QWidget* view) { embedContent(view); });
  ScreenAwakeTable::instance().attach(nativeHandle(), engine_->messenger());
  transferStorage_ = std::make_unique<TransferStorageChannel>(engine_->messenger());
  if (project_.playerWindow) {
    // Shown by the application once its first frame is drawn; closed only when it agrees.
    PlayerWindowTable::instance().attach(
        nativeHandle(), std::make_unique<PlayerWindowState>(
                            engine_->messenger(), engine_->hostMessenger(), [this] { close(); },
                            [this] { revealWindow(); }));
    // Only player windows shrink into a picture-in-picture frame.
    PictureInPictureTable::instance().attach(this, engine_->messenger(), engine_->hostMessenger());
  } else {
    // The main window comes back maximised when it was.
    keepPlacement(WindowPlacement::forMainWindow());
    engine_->setNextFrameCallback([this]() { revealWindow(); });
  }
  if (project_.entrypoint) project_.entrypoint(engine_.get());
  engine_->forceRedraw();
  return true;
}

// The table entries and the storage channel use the engine's messengers and must go before it.
// nativeHandle() still gives the key here because destroyWindow clears created_ after this hook.
void EngineWindow::onWindowDestroyed() {
  ScreenAwakeTable::instance().remove(nativeHandle());
  PictureInPictureTable::instance().remove(this);
  PlayerWindowTable::instance().remove(nativeHandle());
  transferStorage_.reset();
  engine_.reset();
}

bool EngineWindow::event(QEvent* event) {
  if (event->type() == QEvent::ApplicationFontChange && engine_) engine_->reloadSystemFonts();
  return HostWindow::event(event);
}

bool EngineWindow::mayClose() {
  if (auto* state = PlayerWindowTable::instance().find(nativeHandle()))
    return state->closeRequested();
  if (playerWindowsClosed_) return true;
  // The main window waits until its player windows have stopped and saved their progress:
  // they play through this window's stream gateway.
  auto* facility = dynamic_cast<platform::ProcessMultiWindow*>(platform::MultiWindow::instance());
  if (!facility || facility->windowCount() == 0) return true;
  // Further close attempts during the wait are refused too, but start no second closing task.
  if (!closingPlayerWindows_) {
    closingPlayerWindows_ = true;
    detach(closePlayerWindowsThenClose(), QStringLiteral("Closing the player windows"));
  }
  return false;
}

QCoro::Task<void> EngineWindow::closePlayerWindowsThenClose() {
  // The window may be deleted during the wait; the guarded pointer is checked before a member is
  // touched again.
  QPointer<EngineWindow> self(this);
  auto* facility = dynamic_cast<platform::ProcessMultiWindow*>(platform::MultiWindow::instance());
  if (facility) {
    QCoro::Task<void> closing = facility->closeAllWindows(std::chrono::milliseconds(15000));
    co_await std::move(closing);
  }
  if (!self) co_return;
  // Set before close(), which asks mayClose() again and now gets true.
  playerWindowsClosed_ = true;
  close();
}

QStringList pluginNames() {
  return {QStringLiteral("multi_window"),   QStringLiteral("webview_window"),
          QStringLiteral("file_selector"),  QStringLiteral("secure_storage"),
          QStringLiteral("mpv_libs"),       QStringLiteral("mpv_video"),
          QStringLiteral("audio_recorder"), QStringLiteral("crash_reporter"),
          QStringLiteral("url_launcher"),   QStringLiteral("vlc_player"),
          QStringLiteral("window_to_front")};
}

void registerPlugins(platform::Engine* engine) {
  // Each plugin binds its channels to the registrar's messenger when it has any here.
  for (const auto& name : pluginNames()) engine->registrarForPlugin(name);
  platform::VlcPlayerPlugin::registerWith(engine->registrarForPlugin(QStringLiteral("vlc_player")));
}

// Skips argv[0]. An argument that is not valid UTF-8 still adds an empty string, so the later ones
// keep their positions.
QStringList commandLineArguments(int argc, char** argv) {
  QStringList out;
  for (int i = 1; i < argc; ++i) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QByteArrayView bytes(argv[i]);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) text.clear();
    if (text.size() > 32767) text.truncate(32767);
    out << text;
  }
  return out;
}

}  // namespace cdl::runner
