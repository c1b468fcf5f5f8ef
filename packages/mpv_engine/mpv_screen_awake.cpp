/*
 * Turns playback state into wake requests on a method channel. Each change signal leads to update,
 * which reads the snapshot, then to ask, which drops repeats and sends the call without waiting
 * for its reply.
 */
#include "packages/mpv_engine/mpv_screen_awake.h"

#include "core/async/detach.h"
#include "core/util/logging.h"
#include "packages/playback/player_backend.h"

namespace cdl::media {

namespace {

// Holds its own reference to the channel, so a call still running when MpvScreenAwake is destroyed
// keeps it alive.
QCoro::Task<void> setScreenAwake(std::shared_ptr<platform::MethodChannel> channel, bool enabled) {
  const QString method = QStringLiteral("setEnabled");
  const QVariant argument(enabled);
  QCoro::Task<QVariant> call = channel->invokeMethod(method, argument);
  try {
    co_await std::move(call);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    // The display may sleep during playback; playback itself goes on.
    CDL_WARN("playback") << "Unable to update playback screen wake lock:" << currentExceptionText();
  }
}

}  // namespace

MpvScreenAwake::MpvScreenAwake(playback::PlayerBackend* backend,
                               platform::BinaryMessenger* messenger, QObject* parent)
    : QObject(parent), backend_(backend), messenger_(messenger) {
  if (!backend || !messenger) return;
  channel_ = std::make_shared<platform::MethodChannel>(QStringLiteral("cinderlux/screen_awake"),
                                                       messenger);
  connect(backend, &playback::PlayerBackend::changed, this, &MpvScreenAwake::update);
  // The guarded pointer is already null when destroyed is emitted, so update would return early;
  // the request is released directly.
  connect(backend, &QObject::destroyed, this, [this] { ask(false); });
  update();
}

MpvScreenAwake::~MpvScreenAwake() { ask(false); }

void MpvScreenAwake::update() {
  if (!backend_) return;
  const playback::SnapshotPtr snapshot = backend_->snapshot();
  // Audio alone lets the display sleep.
  ask(snapshot && snapshot->status == playback::PlaybackStatus::playing &&
      snapshot->videoSize.has_value());
}

void MpvScreenAwake::ask(bool enabled) {
  if (enabled == held_ || !channel_ || !messenger_) return;
  // Recorded before the reply, so further signals during the call send nothing.
  held_ = enabled;
  detach(setScreenAwake(channel_, enabled), QStringLiteral("screen awake"));
}

}  // namespace cdl::media
