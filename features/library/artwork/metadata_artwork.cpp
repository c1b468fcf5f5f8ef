/*
 * Turns an artwork descriptor into pixels on screen: a view takes a lease on the service's load,
 * learns the file's path, has it decoded at the width it needs and paints the result cropped to
 * its box. request() starts that path, follow() waits for the file and decodeFile() for the
 * pixels; when file and image are both cached, neither wait is needed. Decoded images live in a
 * process-wide cache bounded by bytes, which the views share. A view raises its serial with each
 * request and when parked, so a late answer is recognised and dropped.
 */
#include "features/library/artwork/metadata_artwork.h"

#include <QImageReader>
#include <QPainter>
#include <QResizeEvent>
#include <QtConcurrent>
#include <bit>
#include <cmath>

#include "core/async/await_future.h"
#include "core/async/detach.h"
#include "core/capabilities/plugin_exception.h"
#include "ui/components/app_icons.h"
#include "ui/theme/app_theme.h"

namespace cdl {

namespace {

// Enough for a few screens of posters at tile size; older decodes go first.
constexpr qint64 kArtworkImageCacheBytes = 96LL * 1024 * 1024;
constexpr char32_t kArtworkPlaceholderGlyph = 0xE0F6;  // image

QString artworkImageKey(const QString& file, std::optional<int> decodeWidth) {
  return file + QLatin1Char('\n') + (decodeWidth ? QString::number(*decodeWidth) : QString());
}

// Headers may promise any size in a few bytes: past this many pixels an image is not decoded;
// without a width shown it is decoded at most as large as a 4K screen; and no decode allocates
// more than the allocation limit.
constexpr qint64 kArtworkLargestPixels = 40'000'000;
constexpr qint64 kArtworkScreenPixels = 3840LL * 2160;
constexpr int kArtworkAllocationLimitMb = 64;

QImage decodeArtworkImage(const QString& file, std::optional<int> decodeWidth) {
  QImageReader reader(file);
  reader.setAutoTransform(true);
  reader.setAllocationLimit(kArtworkAllocationLimitMb);
  // The header says how large the pixels are before any is decoded.
  const QSize original = reader.size();
  // An unreadable header gives an invalid size and ends here too. The product is taken in 64 bits
  // because two int sides can overflow an int: 65536 x 65536 is 2^32.
  if (!original.isValid() || qint64(original.width()) * original.height() > kArtworkLargestPixels)
    return QImage();
  const qint64 pixels = qint64(original.width()) * original.height();
  std::optional<int> shown = decodeWidth;
  // Scaling both sides by the square root of the ratio brings the area down to the bound: 7680 x
  // 4320 is 33,177,600 pixels, four times the bound, so the width becomes 3840 and the height
  // below 2160.
  if (!shown && pixels > kArtworkScreenPixels)
    shown = std::max(1, int(original.width() * std::sqrt(double(kArtworkScreenPixels) / pixels)));
  if (shown && original.width() > *shown) {
    const int height =
        std::max(1, int(std::lround(double(original.height()) * *shown / original.width())));
    reader.setScaledSize(QSize(*shown, height));
  }
  QImage image = reader.read();
  if (image.isNull()) return image;
  // Qt's raster painter draws these two formats without converting them, so the conversion is paid
  // once here rather than at each paint.
  if (image.format() != QImage::Format_ARGB32_Premultiplied &&
      image.format() != QImage::Format_RGB32) {
    image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                          : QImage::Format_RGB32);
  }
  return image;
}

}  // namespace

std::optional<int> artworkDecodeWidth(std::optional<qreal> width, qreal devicePixelRatio,
                                      std::optional<int> limit) {
  if (!limit) return std::nullopt;
  if (!width || !std::isfinite(*width)) return limit;
  // Steps of 64 let small changes of width share one decode: 120 at ratio 1.5 is 180 physical
  // pixels and gives 192. The minimum is taken as a double, so a huge width does not overflow the
  // int, and a width of 0 still yields 1.
  const double physical = std::ceil(*width * devicePixelRatio / 64.0) * 64.0;
  const int rounded = std::max(1, int(std::min(physical, double(*limit))));
  return std::min(*limit, rounded);
}

std::optional<qreal> artworkEffectiveWidth(std::optional<qreal> width,
                                           std::optional<qreal> layoutMaximum) {
  if (layoutMaximum && !std::isfinite(*layoutMaximum)) layoutMaximum.reset();
  if (!width) return layoutMaximum;
  if (!layoutMaximum) return width;
  return std::min(*width, *layoutMaximum);
}

struct ArtworkImageCache::Pending {
  QString key;
  QFuture<QImage> image;
};

ArtworkImageCache& ArtworkImageCache::instance() {
  static ArtworkImageCache cache;
  return cache;
}

std::optional<QImage> ArtworkImageCache::cached(const QString& file,
                                                std::optional<int> decodeWidth) const {
  auto found = images_.constFind(artworkImageKey(file, decodeWidth));
  if (found == images_.constEnd()) return std::nullopt;
  return *found;
}

// Keeps the list, the hash and the byte count in step. The list holds the order of storing, and
// the oldest go first; an evicted image lives on in a view that still holds it, as QImage shares
// its pixels. A failed decode is not kept, so the next request for it decodes again.
void ArtworkImageCache::store(const QString& key, const QImage& image) {
  if (image.isNull()) return;
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& entry) { return entry.key == key; });
  if (found != entries_.end()) {
    bytes_ -= found->image.sizeInBytes();
    entries_.erase(found);
  }
  entries_.push_back({key, image});
  images_.insert(key, image);
  bytes_ += image.sizeInBytes();
  // A 600 x 900 image takes 2,160,000 bytes at four bytes a pixel, so 46 of them fit in the
  // 100,663,296. The newest stays even if it alone exceeds the limit.
  while (bytes_ > kArtworkImageCacheBytes && entries_.size() > 1) {
    bytes_ -= entries_.front().image.sizeInBytes();
    images_.remove(entries_.front().key);
    entries_.erase(entries_.begin());
  }
}

QImage ArtworkImageCache::decodeNow(const QString& file, std::optional<int> decodeWidth) {
  if (auto hit = cached(file, decodeWidth)) return *hit;
  ++decodes_;
  QImage image = decodeArtworkImage(file, decodeWidth);
  store(artworkImageKey(file, decodeWidth), image);
  return image;
}

QCoro::Task<QImage> ArtworkImageCache::decode(QString file, std::optional<int> decodeWidth) {
  const QString key = artworkImageKey(file, decodeWidth);
  if (auto hit = cached(file, decodeWidth)) co_return *hit;
  for (const auto& pending : pending_) {
    if (pending->key == key) {
      // The future is copied out of the list before waiting: while this coroutine is suspended the
      // first caller removes the entry and pending_ may reallocate, so the loop variable must not
      // be used after the await.
      QFuture<QImage> shared = pending->image;
      QCoro::Task<QImage> waiting = awaitFuture(shared);  // g++ 12: see docs/ARCHITECTURE.md
      QImage joined = co_await std::move(waiting);
      co_return joined;
    }
  }
  ++decodes_;
  auto started = std::make_shared<Pending>();
  started->key = key;
  started->image = QtConcurrent::run(decodeArtworkImage, file, decodeWidth);
  pending_.push_back(started);
  QFuture<QImage> running = started->image;
  QCoro::Task<QImage> waiting = awaitFuture(running);  // g++ 12: see docs/ARCHITECTURE.md
  QImage image = co_await std::move(waiting);
  // From here on callers find the image through cached(), or start a new decode if this one
  // failed. clear() leaves pending_ alone, so a decode running across it still stores its image.
  std::erase(pending_, started);
  store(key, image);
  co_return image;
}

void ArtworkImageCache::clear() {
  entries_.clear();
  images_.clear();
  bytes_ = 0;
}

MetadataArtwork::MetadataArtwork(ArtworkService* service, ArtworkDescriptor descriptor,
                                 MetadataArtworkOptions options, QWidget* parent)
    : QWidget(parent),
      service_(service),
      descriptor_(std::move(descriptor)),
      options_(std::move(options)) {
  setAccessibleName(descriptor_.type);
  retry_.setSingleShot(true);
  retry_.setInterval(kBusyRetryMs);
  connect(&retry_, &QTimer::timeout, this, [this] { request(); });
  // request() names the key of a live service.
  cacheKey_ = service_ ? QString() : descriptor_.id;
  applyBoxSize();
  request();
}

MetadataArtwork::~MetadataArtwork() {
  retry_.stop();
  if (fade_) fade_->stop();
  releaseLease();
}

void MetadataArtwork::releaseLease() {
  if (!lease_) return;
  // The member is emptied before release(), so a call back into this view during the release finds
  // no lease to let go twice.
  ArtworkLoad held = *lease_;
  lease_.reset();
  held.release();
}

void MetadataArtwork::request(std::optional<QString> key) {
  retry_.stop();
  // One lease at a time: the old one goes before the next is taken, so a full load table has
  // room for the new one.
  releaseLease();
  // Answers to the request before this one carry the old number and are dropped by follow() and
  // decodeFile(). It is raised even when there is no service to ask.
  ++serial_;
  file_.reset();
  if (!service_ || service_->disposed()) return;
  // Once per request: the lease and the cache lookup share it.
  cacheKey_ = key ? std::move(*key) : service_->cacheKey(descriptor_);
  ++requests_;
  // A file already in the cache shows in the first frame, without fading in; an image of it
  // decoded at this view's width needs no look at the disk (a tile handed a poster again).
  std::optional<QString> cached = service_->cachePathForKey(cacheKey_);
  std::optional<int> width;
  std::optional<QImage> decoded;
  if (cached && canDecode()) {
    width = decodeWidth();
    decoded = ArtworkImageCache::instance().cached(*cached, width);
  }
  if (!decoded) cached = service_->cachedFileForKey(cacheKey_);
  if (cached) {
    lease_ = service_->acquireCached(descriptor_, cacheKey_, *cached);
    // Read by decodeIfNeeded(): if the image is in memory too, it shows without a fade. A file on
    // disk that must first be decoded can still fade in.
    immediate_ = true;
    file_ = *cached;
    if (decoded && image_.isNull()) {
      // Found above: shown without looking it up again.
      decodedWidth_ = width;
      showDecoded(*decoded, true);
    } else {
      decodeIfNeeded();
    }
    return;
  }
  lease_ = service_->acquire(descriptor_, cacheKey_);
  immediate_ = false;
  detach(follow(*lease_, serial_), QStringLiteral("artwork view"));
}

QCoro::Task<void> MetadataArtwork::follow(ArtworkLoad load, int serial) {
  QPointer<MetadataArtwork> self(this);
  QCoro::Task<QString> loading = load.file();
  QString file;
  bool busy = false;
  try {
    file = co_await std::move(loading);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const PluginException& error) {
    busy = error.errorCode() == ErrorCode::busy;
  } catch (const std::exception&) {
    // The placeholder stays: an artwork that cannot be had is no error of the screen.
  }
  // The view may have been deleted or given another artwork during the wait, so members are
  // reached through self, and only after this check.
  if (!self || serial != self->serial_) co_return;
  if (file.isEmpty()) {
    // A refused load is asked for again through request(), which releases this lease first. Other
    // failures start no timer, so a missing picture is not asked for over and over.
    if (busy) self->retry_.start();
    co_return;
  }
  self->file_ = file;
  self->decodeIfNeeded();
}

std::optional<int> MetadataArtwork::decodeWidth() const {
  std::optional<qreal> layoutMaximum;
  if (maximumWidth() < QWIDGETSIZE_MAX) layoutMaximum = maximumWidth();
  if (isVisible() && width() > 0) layoutMaximum = width();
  return artworkDecodeWidth(artworkEffectiveWidth(options_.width, layoutMaximum),
                            devicePixelRatioF(), options_.decodeWidthLimit);
}

bool MetadataArtwork::canDecode() const {
  // Before its first layout the view does not know its width; it decodes once it does.
  return isVisible() || options_.width || !options_.decodeWidthLimit;
}

void MetadataArtwork::decodeIfNeeded() {
  if (!file_ || !canDecode()) return;
  const std::optional<int> width = decodeWidth();
  // The rounding to 64 lets small resizes stop here: at ratio 1 with a limit of 600, going from
  // 100 to 120 keeps 128, while 130 asks for 192.
  if (!image_.isNull() && decodedWidth_ == width) return;
  // Set before decodeFile() runs, which reads it as its own width and compares it again after the
  // wait, so when the box changes meanwhile the result for the earlier width is dropped.
  decodedWidth_ = width;
  const bool first = image_.isNull();
  if (auto hit = ArtworkImageCache::instance().cached(*file_, width)) {
    showDecoded(*hit, !first || immediate_);
    return;
  }
  detach(decodeFile(*file_, serial_), QStringLiteral("artwork decode"));
}

QCoro::Task<void> MetadataArtwork::decodeFile(QString file, int serial) {
  QPointer<MetadataArtwork> self(this);
  const std::optional<int> width = decodedWidth_;
  QCoro::Task<QImage> decoding = ArtworkImageCache::instance().decode(file, width);
  QImage image = co_await std::move(decoding);  // g++ 12: see docs/ARCHITECTURE.md
  if (!self || serial != self->serial_ || self->decodedWidth_ != width) co_return;
  if (image.isNull()) co_return;  // undecodable: the placeholder stays
  self->showDecoded(image, !self->image_.isNull());
}

void MetadataArtwork::showDecoded(const QImage& image, bool atOnce) {
  const bool first = image_.isNull();
  image_ = image;
  if (placeholder_) placeholder_->hide();
  // Only the first image fades. One decoded again at another width replaces it in place, and a
  // fade already running goes on over it.
  if (first && options_.fadeIn && !atOnce) {
    opacity_ = 0;
    fadeAnimation()->start();
  } else if (first) {
    opacity_ = 1;
  }
  emit imageShown();
  changed();
}

QVariantAnimation* MetadataArtwork::fadeAnimation() {
  // Made on the first fade: views inside tiles never fade.
  if (fade_) return fade_;
  fade_ = new QVariantAnimation(this);
  fade_->setDuration(kFadeInMs);
  fade_->setStartValue(0.0);
  fade_->setEndValue(1.0);
  fade_->setEasingCurve(QEasingCurve::Linear);
  connect(fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    opacity_ = value.toReal();
    emit opacityChanged(opacity_);
    changed();
  });
  return fade_;
}

void MetadataArtwork::setArtwork(ArtworkService* service, const ArtworkDescriptor& descriptor) {
  const QString key = service ? service->cacheKey(descriptor) : descriptor.id;
  // The key decides, not the descriptor: lease, file and image stay when another descriptor leads
  // to the same key. park() empties the key so that the same artwork is requested anew afterwards.
  if (key == cacheKey_ && service == service_) {
    descriptor_ = descriptor;
    return;
  }
  cacheKey_ = key;
  service_ = service;
  descriptor_ = descriptor;
  // Screen readers hear of every change of name: a tile handed another poster keeps its own.
  if (accessibleName() != descriptor_.type) setAccessibleName(descriptor_.type);
  // A parked view shows its placeholder already: only a shown image needs its place drawn anew.
  const bool shown = !image_.isNull() || opacity_ != 1;
  image_ = QImage();
  decodedWidth_.reset();
  if (fade_) fade_->stop();
  // Stopping a fade midway leaves the opacity where it was, so it is set back to 1 here;
  // showDecoded() sets 0 again if the next image fades.
  opacity_ = 1;
  if (placeholder_) placeholder_->show();
  if (shown) changed();
  request(service ? std::optional<QString>(key) : std::nullopt);
}

void MetadataArtwork::park() {
  retry_.stop();
  releaseLease();
  // Later answers to the last request find it stale.
  ++serial_;
  file_.reset();
  cacheKey_.clear();
  image_ = QImage();
  decodedWidth_.reset();
  drawn_ = QPixmap();
  drawnKey_.clear();
  if (fade_) fade_->stop();
  opacity_ = 1;
  if (placeholder_) placeholder_->show();
  changed();
}

void MetadataArtwork::applyBoxSize() {
  if (options_.width) {
    // Fractions are rounded up so the widget covers the whole box: 100.2 becomes 101. The else
    // branches undo an earlier fixed size, which would otherwise keep binding the layout.
    setFixedWidth(int(std::ceil(*options_.width)));
  } else {
    setMinimumWidth(0);
    setMaximumWidth(QWIDGETSIZE_MAX);
  }
  if (options_.height) {
    setFixedHeight(int(std::ceil(*options_.height)));
  } else {
    setMinimumHeight(0);
    setMaximumHeight(QWIDGETSIZE_MAX);
  }
  updateGeometry();
}

void MetadataArtwork::setBoxSize(std::optional<qreal> width, std::optional<qreal> height) {
  options_.width = width;
  options_.height = height;
  applyBoxSize();
  decodeIfNeeded();
}

void MetadataArtwork::setAlignment(QPointF alignment) {
  options_.alignment = alignment;
  changed();
}

void MetadataArtwork::setDecodeWidthLimit(std::optional<int> limit) {
  options_.decodeWidthLimit = limit;
  decodeIfNeeded();
}

void MetadataArtwork::setFadeIn(bool fadeIn) { options_.fadeIn = fadeIn; }

void MetadataArtwork::setPlaceholder(QWidget* placeholder) {
  if (placeholder_ == placeholder) return;
  delete placeholder_;
  placeholder_ = placeholder;
  if (!placeholder_) return;
  // setParent() makes this view the owner and hides the widget, so its visibility is set last,
  // from whether there is an image to show.
  placeholder_->setParent(this);
  placeholder_->setGeometry(rect());
  placeholder_->lower();
  placeholder_->setVisible(image_.isNull());
}

QSize MetadataArtwork::sizeHint() const {
  return QSize(options_.width ? int(std::ceil(*options_.width)) : 120,
               options_.height ? int(std::ceil(*options_.height)) : 180);
}

void MetadataArtwork::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (placeholder_) placeholder_->setGeometry(rect());
  decodeIfNeeded();
}

void MetadataArtwork::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A view with a limit but no width of its own puts off decoding until it is visible; a file that
  // came before that is decoded here.
  decodeIfNeeded();
}

void MetadataArtwork::changed() {
  update();
  if (tileChanged_) tileChanged_();
}

// Scales the image to cover the box and shifts the overhang by the alignment: 128 x 192 in a box
// of 120 x 120 becomes 120 x 180, and y moves by -30 for centre, 0 for top and -60 for bottom. The
// clip cuts off the rest.
void MetadataArtwork::paintImage(QPainter& painter, const QRectF& box, qreal opacity) const {
  const QSizeF drawn = QSizeF(image_.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
  const qreal x = box.left() + (box.width() - drawn.width()) * (options_.alignment.x() + 1) / 2;
  const qreal y = box.top() + (box.height() - drawn.height()) * (options_.alignment.y() + 1) / 2;
  painter.save();
  painter.setClipRect(box, Qt::IntersectClip);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setOpacity(painter.opacity() * opacity);
  painter.drawImage(QRectF(QPointF(x, y), drawn), image_);
  painter.restore();
}

void MetadataArtwork::setTileBox(const QSizeF& box) {
  if (options_.width == box.width() && options_.height == box.height()) return;
  setBoxSize(box.width(), box.height());
}

void MetadataArtwork::paintTileArtwork(QPainter& painter, const QRectF& box) const {
  if (image_.isNull()) {
    if (placeholder_) return;
    const QRectF icon(box.center().x() - 20, box.center().y() - 20, 40, 40);
    paintIconGlyph(painter, kArtworkPlaceholderGlyph, icon,
                   AppTheme::of(this).colors.mutedForeground);
    return;
  }
  paintImage(painter, box, opacity_);
}

// Names what paintTileArtwork() would draw, so a tile can tell whether a picture it kept is out of
// date. Opacity is part of it, so the key changes as a fade advances. Empty while there is no
// image.
QString MetadataArtwork::tileArtworkKey() const {
  if (image_.isNull()) return {};
  // Written again only when what it names changed: a tile asks on every paint.
  const TileKeyParts parts{image_.cacheKey(), options_.alignment, opacity_};
  if (tileKeyParts_ != parts || tileKey_.isEmpty()) {
    tileKeyParts_ = parts;
    // The numbers' bits name them exactly and are written without a decimal conversion.
    auto bits = [](qreal value) {
      return QString::number(std::bit_cast<quint64>(double(value)), 36);
    };
    tileKey_ = QString::number(image_.cacheKey(), 36) + QLatin1Char('|') +
               bits(options_.alignment.x()) + QLatin1Char(',') + bits(options_.alignment.y()) +
               QLatin1Char('|') + bits(opacity_);
  }
  return tileKey_;
}

void MetadataArtwork::setTileChanged(std::function<void()> changed) {
  tileChanged_ = std::move(changed);
}

void MetadataArtwork::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (image_.isNull()) {
    paintTileArtwork(painter, rect());
    return;
  }
  const qreal ratio = devicePixelRatioF();
  // Opacity is not part of this key, so a fade reuses the scaled pixmap and pays for the scaling
  // once. A new image, size, ratio or alignment makes a new one.
  const QString key = QString::number(image_.cacheKey()) + QLatin1Char('|') +
                      QString::number(width()) + QLatin1Char('x') + QString::number(height()) +
                      QLatin1Char('@') + QString::number(ratio) + QLatin1Char('|') +
                      QString::number(options_.alignment.x()) + QLatin1Char(',') +
                      QString::number(options_.alignment.y());
  if (key != drawnKey_) {
    drawn_ = QPixmap(size() * ratio);
    drawn_.setDevicePixelRatio(ratio);
    drawn_.fill(Qt::transparent);
    QPainter scaling(&drawn_);
    // The cached picture is opaque; the fade applies when it is drawn.
    paintImage(scaling, QRectF(QPointF(0, 0), QSizeF(size())), 1);
    scaling.end();
    drawnKey_ = key;
  }
  painter.setOpacity(opacity_);
  painter.drawPixmap(0, 0, drawn_);
}

}  // namespace cdl
