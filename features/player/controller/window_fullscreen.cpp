/*
 * Reads and sets the host window's fullscreen state over one named channel, with a messenger for
 * each direction. Both queries funnel through call, which clears supported_ once no messenger
 * exists or the host proves to have no handler; that flag then also stops listen and
 * stopListening. The handler that listen puts on the incoming messenger is taken off by
 * stopListening or the destructor.
 */
#include "features/player/controller/window_fullscreen.h"

#include <QPointer>

#include "platform/channels/method_channel.h"
#include "platform/engine/engine.h"

namespace cdl::player {

namespace {

// Null when there is no current engine; the constructor stores that as it is, so later uses check
// for it.
platform::BinaryMessenger* fullscreenMessenger(bool fromHost) {
  auto* engine = platform::Engine::current();
  if (!engine) return nullptr;
  return fromHost ? engine->hostMessenger() : engine->messenger();
}

}  // namespace

WindowFullscreen::WindowFullscreen(platform::BinaryMessenger* toHost,
                                   platform::BinaryMessenger* fromHost, QObject* parent)
    : QObject(parent),
      toHost_(toHost ? toHost : fullscreenMessenger(false)),
      fromHost_(fromHost ? fromHost : fullscreenMessenger(true)) {}

WindowFullscreen::~WindowFullscreen() {
  // The handler calls into the page; it must not outlive the switch.
  if (listening_ && fromHost_)
    platform::MethodChannel(kWindowChannel, fromHost_).setMethodCallHandler({});
}

QCoro::Task<bool> WindowFullscreen::call(QString method, QVariant argument, bool fallback) {
  // This object may be destroyed while the reply is awaited, so after the co_await members are
  // reached through self alone.
  QPointer<WindowFullscreen> self(this);
  if (!supported_) co_return false;
  if (!toHost_) {
    supported_ = false;
    co_return false;
  }
  platform::MethodChannel channel(kWindowChannel, toHost_);
  QCoro::Task<QVariant> calling = channel.invokeMethod(method, argument);
  QVariant reply;
  bool missing = false;
  try {
    reply = co_await std::move(calling);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const platform::MissingPluginException&) {
    missing = true;
  }
  if (missing) {
    if (self) self->supported_ = false;
    co_return false;
  }
  // With no value in the reply, setFullscreen(true) yields true and isFullscreen yields false.
  if (!reply.isValid() || reply.isNull()) co_return fallback;
  co_return reply.toBool();
}

QCoro::Task<bool> WindowFullscreen::isFullscreen() {
  return call(QStringLiteral("isFullScreen"), QVariant(), false);
}

QCoro::Task<bool> WindowFullscreen::setFullscreen(bool fullscreen) {
  return call(QStringLiteral("setFullScreen"), QVariant(fullscreen), fullscreen);
}

void WindowFullscreen::listen(std::function<void(bool)> onChanged) {
  if (!supported_ || !fromHost_) return;
  platform::MethodChannel incoming(kWindowChannel, fromHost_);
  incoming.setMethodCallHandler(
      [onChanged = std::move(onChanged)](const platform::MethodCall& call,
                                         std::shared_ptr<platform::MethodResult> result) {
        if (call.method == QLatin1String("fullScreenChanged") && onChanged)
          onChanged(call.arguments.typeId() == QMetaType::Bool && call.arguments.toBool());
        // Methods with other names are acknowledged too, with no value.
        result->success();
      });
  listening_ = true;
}

void WindowFullscreen::stopListening() {
  if (!supported_ || !fromHost_) return;
  platform::MethodChannel(kWindowChannel, fromHost_).setMethodCallHandler({});
  listening_ = false;
}

}  // namespace cdl::player
