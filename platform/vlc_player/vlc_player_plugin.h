#pragma once

#include <QObject>
#include <QVariant>
#include <future>
#include <map>
#include <memory>
#include <vector>

#include "platform/channels/method_channel.h"
#include "platform/engine/engine.h"

namespace cdl::platform {

class VlcNativePlayer;

// The "vlc_player" plugin: one libVLC player per view. Commands come on the method channel
// "vlc_player"; each view reports its state on "vlc_player/events/<viewId>". Frames are drawn
// through libVLC's video callbacks into a texture of the TextureRegistry, so the picture is an
// ordinary image that widgets can be drawn over.
class VlcPlayerPlugin : public QObject {
  Q_OBJECT
 public:
  explicit VlcPlayerPlugin(BinaryMessenger* messenger, QObject* parent = nullptr);
  ~VlcPlayerPlugin() override;

  // Binds the plugin to the registrar's messenger; the plugin lives as long as the messenger.
  static VlcPlayerPlugin* registerWith(PluginRegistrar* registrar);

  int viewCount() const { return int(players_.size()); }

 private:
  friend class VlcNativePlayer;
  void handle(const MethodCall& call, std::shared_ptr<MethodResult> result);
  // libVLC's start loads its modules, tens of milliseconds: it runs on a thread of its own and
  // the call is answered once it is done.
  void create(const QVariantMap& args, std::shared_ptr<MethodResult> result);
  void startFinished(qint64 viewId);
  void sendEvent(qint64 viewId, const QVariantMap& event);
  void formatChanged(qint64 viewId);
  // Stops and frees a player on a thread of its own: libVLC's stop waits for its decoder and
  // output threads, which would hold the UI thread for tens of milliseconds.
  void retire(std::unique_ptr<VlcNativePlayer> player);

  BinaryMessenger* messenger_;
  MethodChannel channel_;
  struct Starting {
    std::unique_ptr<VlcNativePlayer> player;
    std::shared_ptr<MethodResult> result;
    QString failure;  // written by the starting thread
    std::future<void> done;
  };
  std::map<qint64, std::unique_ptr<VlcNativePlayer>> players_;
  std::map<qint64, std::unique_ptr<Starting>> starting_;  // waited for before the plugin goes
  qint64 nextViewId_ = 1;
  std::vector<std::future<void>> retiring_;  // waited for before the plugin goes
};

}  // namespace cdl::platform
