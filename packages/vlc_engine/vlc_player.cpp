/*
 * Attaches a controller's native player to a widget and paints its frames, or a spinner while
 * waiting, or the error text. startAttach() resets the state and launches the attach() coroutine,
 * which sets phase_, and paintEvent() draws by that phase. generation_ ties a coroutine to the
 * attach that started it, so a late result cannot overwrite newer state.
 */
#include "packages/vlc_engine/vlc_player.h"

#include <QPainter>

#include <QDebug>
#include "platform/engine/texture_registry.h"

namespace cdl::vlc {

namespace {
// The destructor and setController() drop the returned task, so a failure is logged here rather
// than lost with it.
QCoro::Task<void> detachQuietly(QPointer<VlcPlayerController> controller) {
  if (!controller) co_return;
  try {
    auto detach = controller->detach();
    co_await std::move(detach);
  } catch (const std::exception& e) {
    qWarning() << "Could not detach the VLC player:" << e.what();
  }
}
}  // namespace

VlcPlayer::VlcPlayer(VlcPlayerController* controller, QColor background, VlcVideoFit fit,
                     QWidget* parent)
    : QWidget(parent), controller_(controller), background_(background), fit_(fit) {
  // Qt does not clear the background for this widget, so paintEvent() must fill the whole area
  // itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  spinner_.setInterval(50);
  connect(&spinner_, &QTimer::timeout, this, [this]() {
    spinAngle_ = (spinAngle_ + 30) % 360;
    update();
  });
  startAttach();
}

VlcPlayer::~VlcPlayer() {
  disposed_ = true;
  ++generation_;
  detachQuietly(controller_);
}

void VlcPlayer::setController(VlcPlayerController* controller) {
  if (controller == controller_) return;
  QPointer<VlcPlayerController> old = controller_;
  controller_ = controller;
  startAttach();
  // If the old controller's create call is still pending, this finds no view to destroy; the stale
  // attach() detaches it on resuming.
  detachQuietly(old);
}

void VlcPlayer::startAttach() {
  const int generation = ++generation_;
  disconnect(frameConnection_);
  disconnect(valueConnection_);
  texture_.reset();
  phase_ = Phase::pending;
  errorText_.clear();
  spinner_.start();
  if (controller_)
    valueConnection_ =
        connect(controller_, &VlcPlayerController::valueChanged, this, [this]() { update(); });
  // attach() runs at once up to its first suspension and may already change phase_, so the reset
  // above has to come first.
  attach(controller_, generation);
  update();
}

QCoro::Task<void> VlcPlayer::attach(QPointer<VlcPlayerController> controller, int generation) {
  QPointer<VlcPlayer> self(this);
  try {
    if (!controller) throw VlcStateError(QStringLiteral("No VLC player controller"));
    auto task = controller->attachTexturePlayer();
    const qint64 textureId = co_await std::move(task);
    // The widget may be gone after the wait, so self is tested before any member is read. A stale
    // attach, say generation 1 when generation_ is now 2, gives back the view it has just
    // obtained.
    if (!self || self->disposed_ || self->generation_ != generation ||
        self->controller_ != controller) {
      auto detach = detachQuietly(controller);
      co_await std::move(detach);
      co_return;
    }
    texture_ = platform::TextureRegistry::instance().texture(textureId);
    if (texture_)
      frameConnection_ = connect(texture_.get(), &platform::VideoTexture::frameAvailable, this,
                                 [this]() { update(); });
    phase_ = Phase::ready;
    spinner_.stop();
    update();
  } catch (const std::exception& e) {
    // A stale failure must not replace the phase of a newer attach.
    if (!self || self->generation_ != generation) co_return;
    phase_ = Phase::failed;
    errorText_ = QString::fromUtf8(e.what());
    spinner_.stop();
    update();
  }
}

// The result is in widget coordinates and reaches outside the widget when cover or none makes the
// picture larger. With neither a frame nor a known video size it is the whole widget.
QRectF VlcPlayer::pictureRect() const {
  const QRectF area = rect();
  std::optional<QSizeF> size = controller_ ? controller_->value().videoSize : std::nullopt;
  // The frame is the picture as shown (forced aspect, turn): its shape decides the fit.
  if (size && texture_) {
    const QImage frame = texture_->frame();
    if (!frame.isNull()) size = QSizeF(frame.size());
  }
  if (!size) return area;
  const double w = size->width(), h = size->height();
  double sx = 1, sy = 1;
  switch (fit_) {
    case VlcVideoFit::contain:
      // A 1920x1080 frame in an 800x600 widget scales by min(0.417, 0.556), giving 800x450 placed
      // 75 below the top.
      sx = sy = std::min(area.width() / w, area.height() / h);
      break;
    case VlcVideoFit::cover:
      sx = sy = std::max(area.width() / w, area.height() / h);
      break;
    case VlcVideoFit::fill:
      sx = area.width() / w;
      sy = area.height() / h;
      break;
    case VlcVideoFit::none:
      break;
  }
  const QSizeF scaled(w * sx, h * sy);
  return QRectF(area.center().x() - scaled.width() / 2, area.center().y() - scaled.height() / 2,
                scaled.width(), scaled.height());
}

void VlcPlayer::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), background_);
  switch (phase_) {
    case Phase::pending: {
      const int d = std::min({width(), height(), 36});
      if (d < 8) return;
      QPen pen(QColor(255, 255, 255, 200), 3);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(pen);
      const QRectF box(width() / 2.0 - d / 2.0, height() / 2.0 - d / 2.0, d, d);
      // QPainter counts angles in sixteenths of a degree, counter-clockwise, so the negative start
      // turns the arc clockwise; 270 degrees leave a quarter open.
      painter.drawArc(box.adjusted(2, 2, -2, -2), -spinAngle_ * 16, 270 * 16);
      return;
    }
    case Phase::failed:
      painter.setPen(Qt::white);
      painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, errorText_);
      return;
    case Phase::ready: {
      if (!texture_) return;
      const QImage frame = texture_->frame();
      if (frame.isNull()) return;
      painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
      painter.drawImage(pictureRect(), frame);
      return;
    }
  }
}

}  // namespace cdl::vlc
