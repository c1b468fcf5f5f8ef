#include "runner/engine_window.h"

#include <QEvent>
#include <QStringDecoder>

#include "app/player_window/player_window_entry.h"
#include "platform/vlc_player/vlc_player_plugin.h"
#include "runner/picture_in_picture_channel.h"
#include "runner/screen_awake_channel.h"

namespace cdl::runner {

EngineWindow::EngineWindow(EngineProject project) : project_(std::move(project)) {}

EngineWindow::~EngineWindow() {
  if (nativeHandle()) destroyWindow();
}

bool EngineWindow::onWindowCreated() {
  if (!HostWindow::onWindowCreated()) return false;
  engine_.reset();
  engine_ = std::make_unique<platform::Engine>(project_.entrypointArguments);
  registerPlugins(engine_.get());
  connect(engine_.get(), &platform::Engine::rootViewChanged, this,
          [this](QWidget* view) { embedContent(view); });
  ScreenAwakeTable::instance().attach(nativeHandle(), engine_->messenger());
  // Only player windows shrink into a picture-in-picture frame.
  if (!project_.entrypointArguments.isEmpty() &&
      project_.entrypointArguments.first() == QLatin1String(kPlayerWindowArgument)) {
    PictureInPictureTable::instance().attach(this, engine_->messenger(), engine_->hostMessenger());
  }
  engine_->setNextFrameCallback([this]() { revealWindow(); });
  if (project_.entrypoint) project_.entrypoint(engine_.get());
  engine_->forceRedraw();
  return true;
}

void EngineWindow::onWindowDestroyed() {
  ScreenAwakeTable::instance().remove(nativeHandle());
  PictureInPictureTable::instance().remove(this);
  engine_.reset();
}

bool EngineWindow::event(QEvent* event) {
  if (event->type() == QEvent::ApplicationFontChange && engine_) engine_->reloadSystemFonts();
  return HostWindow::event(event);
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
