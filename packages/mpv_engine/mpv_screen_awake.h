#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

#include "platform/channels/binary_messenger.h"
#include "platform/channels/method_channel.h"

namespace cdl::playback {
class PlayerBackend;
}

namespace cdl::media {

// Holds the window's screen-awake request ("cinderlux/screen_awake" "setEnabled") while the
// backend plays video, and lets it go on pause, stop, end or error, and when this goes away.
// Asks the window only when that changes; without a messenger it does nothing.
class MpvScreenAwake : public QObject {
  Q_OBJECT
 public:
  MpvScreenAwake(playback::PlayerBackend* backend, platform::BinaryMessenger* messenger,
                 QObject* parent = nullptr);
  ~MpvScreenAwake() override;

  // What was last asked of the window.
  bool held() const { return held_; }

 private:
  void update();
  void ask(bool enabled);

  QPointer<playback::PlayerBackend> backend_;
  QPointer<platform::BinaryMessenger> messenger_;
  std::shared_ptr<platform::MethodChannel> channel_;
  bool held_ = false;
};

}  // namespace cdl::media
