/*
 * Two mouse-transparent background widgets for the detail page: a blurred wash and a sharp hero
 * image. Each owns a hidden artwork view that loads and decodes; its imageShown signal makes the
 * widget build a finished pixmap, and its opacityChanged signal just repaints with the current
 * fade. Resizing also rebuilds, and the image's cache key plus the widget size decide whether the
 * stored pixmap is still good. Paint handlers therefore do no scaling or blurring of their own,
 * and draw the stored result at the artwork's opacity.
 */
#include "features/library/detail_kit/detail_backdrops.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include "features/library/artwork/metadata_artwork.h"
#include "features/library/detail_kit/detail_colors.h"
#include "features/library/detail_kit/glass_button.h"

namespace cdl {

namespace {

// Replaces the colour's alpha rather than multiplying it, so the theme's own alpha plays no part
// in the veils and masks.
QColor backdropFaded(QColor color, qreal opacity) {
  color.setAlphaF(opacity);
  return color;
}

// The image scaled to cover size, cropped by an alignment in -1..1.
QImage backdropCover(const QImage& image, QSize size, QPointF alignment) {
  const QSize drawn = image.size().scaled(size, Qt::KeepAspectRatioByExpanding);
  const QImage scaled = image.scaled(drawn, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // The alignment picks which share of the surplus is cut from the left or top: -1 cuts none, 0
  // half, 1 all. With 200 surplus rows and y = -0.35, 200 * 0.65 / 2 = 65 rows go from the top and
  // 135 from the bottom.
  const int x = int((drawn.width() - size.width()) * (alignment.x() + 1) / 2);
  const int y = int((drawn.height() - size.height()) * (alignment.y() + 1) / 2);
  return scaled.copy(QRect(QPoint(x, y), size));
}

// The artwork view of a backdrop loads and decodes but is never drawn itself.
MetadataArtwork* backdropArtwork(ArtworkService* service, const ArtworkDescriptor& descriptor,
                                 MetadataArtworkOptions options, QWidget* owner) {
  auto* artwork = new MetadataArtwork(service, descriptor, options, owner);
  artwork->setObjectName(QStringLiteral("detail-backdrop-artwork"));
  artwork->hide();
  return artwork;
}

}  // namespace

DetailWash::DetailWash(ArtworkService* service, std::optional<ArtworkDescriptor> descriptor,
                       QWidget* parent)
    : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setArtwork(service, std::move(descriptor));
}

// Handles three cases: no descriptor drops the artwork view and returns to the plain gradient, an
// existing view is handed the new descriptor and keeps its connections, and otherwise a view is
// created and connected. In the second case the old blur stays on screen until imageShown triggers
// a rebuild.
void DetailWash::setArtwork(ArtworkService* service, std::optional<ArtworkDescriptor> descriptor) {
  if (!descriptor) {
    delete artwork_;
    artwork_ = nullptr;
    blurred_ = QPixmap();
    // Clearing the key along with the pixmap matters: if the same image came back at the same
    // size, rebuild() would otherwise return early and leave the wash without a picture.
    sourceKey_ = 0;
    update();
    return;
  }
  if (artwork_) {
    artwork_->setArtwork(service, *descriptor);
    return;
  }
  MetadataArtworkOptions options;
  // Hidden views decode at their box width; the wash wants its picture small.
  options.width = kDecodeWidth;
  options.decodeWidthLimit = kDecodeWidth;
  options.fadeIn = true;
  artwork_ = backdropArtwork(service, *descriptor, options, this);
  connect(artwork_, &MetadataArtwork::imageShown, this, &DetailWash::rebuild);
  connect(artwork_, &MetadataArtwork::opacityChanged, this, [this] { update(); });
  rebuild();
}

// Runs on a new image, on a resize and once after the view is created. Without an image or with an
// empty box it forgets the old blur, and paintEvent then shows flat base colour.
void DetailWash::rebuild() {
  const QImage& image = artwork_ ? artwork_->image() : QImage();
  if (image.isNull() || size().isEmpty()) {
    blurred_ = QPixmap();
    sourceKey_ = 0;
    return;
  }
  if (image.cacheKey() == sourceKey_ && blurredFor_ == size()) return;
  sourceKey_ = image.cacheKey();
  blurredFor_ = size();
  const DetailColors colors = DetailColors::of(this);
  // Cover first, small: the blur runs on the cropped picture at the box's proportions.
  const QImage covered =
      backdropCover(image, QSize(std::max(1, width() / 8), std::max(1, height() / 8)), {0, 0});
  // The blur input is an eighth of the box, so a 640x480 wash blurs an 80x60 crop; the result
  // comes back at full box size.
  QImage picture = blurredImage(covered, size(), kBlurSigma);
  {
    QPainter painter(&picture);
    QLinearGradient veil(0, 0, 0, height());
    // The veil leaves 22 % of the picture showing at the top and 6 % at the bottom, which keeps
    // the page readable over any artwork.
    veil.setColorAt(0, backdropFaded(colors.base, 0.78));
    veil.setColorAt(1, backdropFaded(colors.base, 0.94));
    painter.fillRect(picture.rect(), veil);
  }
  blurred_ = QPixmap::fromImage(picture);
  ++blurs_;
  update();
  // What lies behind the window's glass has changed, so its backdrop blurs have to be refreshed
  // too.
  BackdropBlur::refreshWindow(window());
}

void DetailWash::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  rebuild();
}

void DetailWash::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const DetailColors colors = DetailColors::of(this);
  if (!artwork_) {
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, colors.card);
    gradient.setColorAt(1, colors.base);
    painter.fillRect(rect(), gradient);
    return;
  }
  // The base colour goes down first so that the fade-in blends from it, and it is all that shows
  // while no blurred picture exists.
  painter.fillRect(rect(), colors.base);
  if (blurred_.isNull()) return;
  painter.setOpacity(artwork_->imageOpacity());
  painter.drawPixmap(rect(), blurred_);
}

DetailHero::DetailHero(ArtworkService* service, ArtworkDescriptor descriptor, QWidget* parent)
    : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  MetadataArtworkOptions options;
  options.alignment = QPointF(0, -0.35);
  options.fadeIn = true;
  artwork_ = backdropArtwork(service, descriptor, options, this);
  auto* empty = new QWidget;
  artwork_->setPlaceholder(empty);
  connect(artwork_, &MetadataArtwork::imageShown, this, &DetailHero::recompose);
  connect(artwork_, &MetadataArtwork::opacityChanged, this, [this](qreal opacity) {
    update();
    // The refresh waits for the end of the fade; doing it at each opacity step would blur the
    // glass again and again.
    if (opacity >= 1) BackdropBlur::refreshWindow(window());
  });
}

void DetailHero::setArtwork(ArtworkService* service, const ArtworkDescriptor& descriptor) {
  artwork_->setArtwork(service, descriptor);
  // An image already present after the switch keeps the old composition until imageShown; without
  // one the stale picture is dropped at once.
  if (artwork_->image().isNull()) {
    composed_ = QPixmap();
    sourceKey_ = 0;
    update();
  }
}

void DetailHero::recompose() {
  const QImage& image = artwork_->image();
  if (image.isNull() || size().isEmpty()) return;
  if (image.cacheKey() == sourceKey_ && composedFor_ == size()) return;
  sourceKey_ = image.cacheKey();
  composedFor_ = size();
  const DetailColors colors = DetailColors::of(this);
  const qreal ratio = devicePixelRatioF();
  // Cropped in device pixels to stay sharp: at ratio 2 a 760x420 box gives 1520x840. The alpha
  // format is required by the mask below, which writes transparency into the picture.
  QImage picture = backdropCover(image, size() * ratio, QPointF(0, -0.35))
                       .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // From here the painter works in logical units, so width() and height() fit the gradients at any
  // ratio.
  picture.setDevicePixelRatio(ratio);
  {
    QPainter painter(&picture);
    const qreal h = height();
    QLinearGradient shade(0, 0, 0, h);
    shade.setColorAt(0, backdropFaded(colors.base, 0.6));
    shade.setColorAt(0.3, backdropFaded(colors.base, 0.25));
    shade.setColorAt(1, backdropFaded(colors.base, 0.85));
    painter.fillRect(QRectF(0, 0, width(), h), shade);
    // Radius 1 = the box's shorter side, centred at (-0.85, 0.75) of the box.
    const QPointF centre(width() * (1 - 0.85) / 2, h * (1 + 0.75) / 2);
    // For a 760x420 box the centre is (57, 367.5) and the radius 420, which darkens the lower
    // left.
    QRadialGradient glow(centre, std::min(width(), height()));
    glow.setColorAt(0, backdropFaded(colors.base, 0.65));
    glow.setColorAt(1, backdropFaded(colors.base, 0));
    painter.fillRect(QRectF(0, 0, width(), h), glow);
    // Fully visible to 60 % of the height, then faded out to the bottom.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    // DestinationIn keeps the picture's colours and multiplies them by the mask's alpha, so black
    // merely means "keep". It has to come last, or the shade and glow would be painted back over
    // the faded part. At 80 % of the height half the opacity is left.
    QLinearGradient mask(0, 0, 0, h);
    mask.setColorAt(0, Qt::black);
    mask.setColorAt(0.6, Qt::black);
    mask.setColorAt(1, Qt::transparent);
    painter.fillRect(QRectF(0, 0, width(), h), mask);
  }
  composed_ = QPixmap::fromImage(picture);
  ++composes_;
  update();
}

void DetailHero::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The view is hidden and outside any layout, so it has to be told the box. The image at hand is
  // recomposed right away for the new size.
  artwork_->setBoxSize(width(), height());
  recompose();
}

void DetailHero::paintEvent(QPaintEvent*) {
  if (composed_.isNull()) return;
  QPainter painter(this);
  painter.setOpacity(artwork_->imageOpacity());
  painter.drawPixmap(rect(), composed_);
}

}  // namespace cdl
