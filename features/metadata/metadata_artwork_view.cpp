/*
 * Draws one artwork image in a rounded box. The constructor takes a lease on the image and starts
 * a detached coroutine, which waits for the file, decodes it near the drawn size and keeps the
 * pixmap; painting then covers the box with it, or leaves the muted fill. The destructor gives the
 * lease back.
 */
#include "features/metadata/metadata_artwork_view.h"

#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include "core/async/detach.h"
#include "ui/theme/app_theme.h"

namespace cdl {

MetadataArtworkView::MetadataArtworkView(ArtworkService* artwork,
                                         const ArtworkDescriptor& descriptor, QSize size,
                                         QWidget* parent)
    : QWidget(parent), descriptor_(descriptor) {
  setFixedSize(size);
  setAccessibleName(descriptor.type);
  if (!artwork || artwork->disposed()) return;
  lease_ = artwork->acquire(descriptor);
  detach(show(*lease_), QStringLiteral("artwork view"));
}

MetadataArtworkView::~MetadataArtworkView() {
  if (lease_) lease_->release();
}

QCoro::Task<void> MetadataArtworkView::show(ArtworkLoad load) {
  QPointer<MetadataArtworkView> self(this);
  QString file;
  QCoro::Task<QString> loading = load.file();
  try {
    file = co_await std::move(loading);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    // The placeholder stays: an image that cannot be had is no error of the page.
    co_return;
  }
  // The view may have been destroyed during the wait, so no member is touched before this check.
  if (!self) co_return;
  QImageReader reader(file);
  reader.setAutoTransform(true);
  const QSize original = reader.size();
  if (original.isValid()) {
    // Decoded no larger than drawn, covering the box.
    const qreal ratio = self->devicePixelRatioF();
    // A 300x450 image in a 100x100 box at pixel ratio 2 is decoded at 200x300: the width fits and
    // the height overhangs.
    const QSize target = original.scaled(self->size() * ratio, Qt::KeepAspectRatioByExpanding);
    reader.setScaledSize(target);
  }
  const QImage image = reader.read();
  if (image.isNull()) co_return;
  self->pixmap_ = QPixmap::fromImage(image);
  self->update();
}

void MetadataArtworkView::paintEvent(QPaintEvent*) {
  const AppTheme& theme = AppTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), 6, 6);
  p.setClipPath(clip);
  p.fillRect(rect(), theme.colors.muted);
  if (pixmap_.isNull()) return;
  const QSizeF drawn =
      QSizeF(pixmap_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
  // An overhang gives a negative offset, so the clip cuts both sides equally: 100x150 in a 100x100
  // box starts at y = -25.
  const QRectF target((width() - drawn.width()) / 2, (height() - drawn.height()) / 2, drawn.width(),
                      drawn.height());
  p.drawPixmap(target, pixmap_, QRectF(pixmap_.rect()));
}

}  // namespace cdl
