#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <functional>

namespace cdl::platform {
class BinaryMessenger;
}

namespace cdl::player {

inline const QString kWindowChannel = QStringLiteral("cinderlux/window");

// Puts the page's native window into fullscreen and back through the host, and hears changes
// made from outside. The first call that finds no handler on the host turns the switch off for
// good: from then on every query answers false without calling the host. Main thread only.
class WindowFullscreen : public QObject {
  Q_OBJECT
 public:
  // Calls go to `toHost`, the host's calls arrive on `fromHost`; each defaults to the current
  // engine's messenger of that direction.
  explicit WindowFullscreen(platform::BinaryMessenger* toHost = nullptr,
                            platform::BinaryMessenger* fromHost = nullptr,
                            QObject* parent = nullptr);
  ~WindowFullscreen() override;

  bool isSupported() const { return supported_; }
  // False when unsupported or the host answers no value; errors other than a missing handler
  // pass to the caller.
  QCoro::Task<bool> isFullscreen();
  // The state in force afterwards: the host's answer, or `fullscreen` when it answers no value.
  QCoro::Task<bool> setFullscreen(bool fullscreen);
  // Installs the handler of "fullScreenChanged" (true only for the boolean true); only while
  // supported.
  void listen(std::function<void(bool)> onChanged);
  // Removes that handler, only while still supported.
  void stopListening();

 private:
  QCoro::Task<bool> call(QString method, QVariant argument, bool fallback);

  platform::BinaryMessenger* toHost_;
  platform::BinaryMessenger* fromHost_;
  bool supported_ = true;
  bool listening_ = false;
};

}  // namespace cdl::player
