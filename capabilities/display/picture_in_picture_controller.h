#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>
#include <optional>

namespace cdl::platform {
class BinaryMessenger;
}

namespace cdl {

inline const QString kPictureInPictureChannel = QStringLiteral("cinderlux/picture_in_picture");

// Moves the player window into a small always-on-top window and back through the runner.
// One per player page; only one controller per application instance receives the runner's
// calls, because the handler is installed per channel name. Main thread only.
class PictureInPictureController : public QObject {
  Q_OBJECT
 public:
  // Calls go to `toHost`; the runner's calls arrive on `fromHost`. Either defaults to the
  // current engine's messenger of that direction.
  explicit PictureInPictureController(platform::BinaryMessenger* toHost = nullptr,
                                      platform::BinaryMessenger* fromHost = nullptr,
                                      QObject* parent = nullptr);
  ~PictureInPictureController() override;

  bool supported() const { return supported_; }
  bool pictureInPicture() const { return pictureInPicture_; }
  bool entering() const { return entering_; }
  bool restoring() const { return restoring_; }
  bool autoEnter() const { return autoEnter_; }
  bool disposed() const { return disposed_; }

  // Installs the handler of the runner's calls and asks whether the platform supports it; a
  // missing handler or a platform error means unsupported. Other failures are passed on.
  QCoro::Task<void> initialize();
  // Marks an enter as under way, so the view can hide its controls before `enter`.
  void prepare();
  // Fails with "Picture in picture unavailable" unless the runner answers true; every failure
  // clears the entering flag. The flag otherwise stays until the runner reports "changed".
  QCoro::Task<void> enter(std::optional<QVariant> handle, double aspectRatio);
  // The flags change only when the runner reports "changed" false.
  QCoro::Task<void> exit();
  void completeRestore();
  // Leaves picture-in-picture when in it, ignoring failures, and stops listening. Once.
  void dispose();

 signals:
  void changed();

 private:
  void handleCall(const QString& method, const QVariant& arguments);
  void notify();
  static QCoro::Task<void> disposeCalls(platform::BinaryMessenger* toHost, bool autoEnter,
                                        bool leave);

  platform::BinaryMessenger* toHost_;
  platform::BinaryMessenger* fromHost_;
  bool supported_ = false;
  bool pictureInPicture_ = false;
  bool entering_ = false;
  bool restoring_ = false;
  bool autoEnter_ = false;  // nothing switches it on yet
  bool handlerInstalled_ = false;
  bool disposed_ = false;
};

}  // namespace cdl
