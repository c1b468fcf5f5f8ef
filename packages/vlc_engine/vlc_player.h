#pragma once

#include <QColor>
#include <QCoroTask>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "packages/vlc_engine/vlc_player_controller.h"

namespace cdl::platform {
class VideoTexture;
}

namespace cdl::vlc {

enum class VlcVideoFit { contain, cover, fill, none };

// The on-screen view of a VLC player. While it exists its controller is attached (the native
// player exists); it draws the player's frames as an ordinary image, so child widgets show over
// the picture.
class VlcPlayer : public QWidget {
  Q_OBJECT
 public:
  enum class Phase { pending, failed, ready };

  VlcPlayer(VlcPlayerController* controller, QColor background = Qt::black,
            VlcVideoFit fit = VlcVideoFit::contain, QWidget* parent = nullptr);
  ~VlcPlayer() override;

  // Shows another controller: the new one is attached, the old one detached.
  void setController(VlcPlayerController* controller);
  VlcPlayerController* controller() const { return controller_; }
  Phase phase() const { return phase_; }
  QString errorText() const { return errorText_; }
  // Where the picture is drawn for the current size and fit (empty without a frame).
  QRectF pictureRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void startAttach();
  QCoro::Task<void> attach(QPointer<VlcPlayerController> controller, int generation);

  QPointer<VlcPlayerController> controller_;
  QColor background_;
  VlcVideoFit fit_;
  int generation_ = 0;
  bool disposed_ = false;
  Phase phase_ = Phase::pending;
  QString errorText_;
  std::shared_ptr<platform::VideoTexture> texture_;
  QMetaObject::Connection frameConnection_;
  QMetaObject::Connection valueConnection_;
  QTimer spinner_;
  int spinAngle_ = 0;
};

}  // namespace cdl::vlc
