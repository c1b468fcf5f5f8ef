#pragma once

#include <QCoroTask>
#include <QHash>
#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>

#include "capabilities/artwork/artwork_service.h"
#include "core/capabilities/metadata_types.h"
#include "ui/components/media_tiles.h"

namespace cdl {

// The width at which an artwork is decoded: the physical width rounded up to 64 pixels and
// never above the limit; the limit when the width is unknown; none (full size) without a limit.
// `width` is the box's effective logical width.
std::optional<int> artworkDecodeWidth(std::optional<qreal> width, qreal devicePixelRatio,
                                      std::optional<int> limit);

// The box width an artwork view decodes for: its own width bounded by the layout's maximum;
// the maximum alone when it has none; none when neither is known.
std::optional<qreal> artworkEffectiveWidth(std::optional<qreal> width,
                                           std::optional<qreal> layoutMaximum);

// Decoded artwork images shared by every view of the process, keyed by file and decode width,
// so that many tiles showing one poster decode it once. Main thread only; decoding runs on the
// thread pool.
class ArtworkImageCache {
 public:
  static ArtworkImageCache& instance();
  // The decoded image when it is cached, without waiting.
  std::optional<QImage> cached(const QString& file, std::optional<int> decodeWidth) const;
  // Decodes at most decodeWidth wide (never enlarged), sharing a decode that is running; a null
  // image when the file cannot be decoded.
  QCoro::Task<QImage> decode(QString file, std::optional<int> decodeWidth);
  // Decodes on the calling thread when not cached (a logo known from the cache shows in the
  // first frame).
  QImage decodeNow(const QString& file, std::optional<int> decodeWidth);
  // Decodes run so far (tests and benchmarks).
  int decodeCount() const { return decodes_; }
  void clear();

  struct Pending;

 private:
  ArtworkImageCache() = default;
  void store(const QString& key, const QImage& image);

  struct Entry {
    QString key;
    QImage image;
  };
  std::vector<Entry> entries_;  // most recently used last
  // The same images by key: every tile of a page looks its poster up.
  QHash<QString, QImage> images_;
  qint64 bytes_ = 0;
  std::vector<std::shared_ptr<Pending>> pending_;
  int decodes_ = 0;
};

// How a MetadataArtwork sits in its box.
struct MetadataArtworkOptions {
  // The box in logical pixels; none: the layout decides.
  std::optional<qreal> width;
  std::optional<qreal> height;
  // Where the covering image is cropped: (-1,-1) top left, (0,0) centre, (1,1) bottom right.
  QPointF alignment{0, 0};
  // The image is decoded at most this wide; none: full size up to a 4K screen's pixels.
  std::optional<int> decodeWidthLimit;
  bool fadeIn = true;
};

// One metadata artwork (poster, thumbnail, backdrop, still, person photo) from the artwork disk
// cache, covering its box and cropped by the alignment. Holds exactly one lease on the
// service's load while it shows the artwork and releases it before taking another; a busy load
// is asked again after 250 ms for as long as the view shows it. The placeholder shows until the
// file is decoded, and stays when the artwork cannot be had. Inside a tile the view stays hidden
// and the tile draws it. Main thread only.
class MetadataArtwork : public QWidget, public TileArtwork {
  Q_OBJECT
 public:
  static constexpr int kBusyRetryMs = 250;
  static constexpr int kFadeInMs = 250;

  MetadataArtwork(ArtworkService* service, ArtworkDescriptor descriptor,
                  MetadataArtworkOptions options = {}, QWidget* parent = nullptr);
  ~MetadataArtwork() override;

  // Shows another artwork. The same cache key on the same service keeps the lease; any other
  // releases it and requests the new one.
  void setArtwork(ArtworkService* service, const ArtworkDescriptor& descriptor);
  // Lets the lease and the image go and shows the placeholder until the next setArtwork, which
  // requests its artwork whatever it is (a tile scrolled away keeps its view for its next row).
  void park();
  // A new box size only re-decodes when the decode width changes; the lease stays.
  void setBoxSize(std::optional<qreal> width, std::optional<qreal> height);
  void setAlignment(QPointF alignment);
  void setDecodeWidthLimit(std::optional<int> limit);
  void setFadeIn(bool fadeIn);
  // The view shown while there is no image (owned); null: a box with a centred picture icon.
  void setPlaceholder(QWidget* placeholder);

  const ArtworkDescriptor& descriptor() const { return descriptor_; }
  ArtworkService* service() const { return service_; }
  const MetadataArtworkOptions& options() const { return options_; }
  // Whether the image is shown (not the placeholder).
  bool loaded() const { return !image_.isNull(); }
  // The width the image was (or will be) decoded at for the current box.
  std::optional<int> decodeWidth() const;
  // The decoded image; null while the placeholder shows.
  const QImage& image() const { return image_; }
  // Leases taken so far and whether one is held now (tests).
  int requestCount() const { return requests_; }
  bool holdsLease() const { return lease_.has_value(); }
  // The image's opacity in its fade-in (1 when shown at once or faded in).
  qreal imageOpacity() const { return opacity_; }

  QSize sizeHint() const override;

  void setTileBox(const QSizeF& box) override;
  void paintTileArtwork(QPainter& painter, const QRectF& box) const override;
  QString tileArtworkKey() const override;
  void setTileChanged(std::function<void()> changed) override;

 signals:
  // The image replaced the placeholder, or was decoded again at another width.
  void imageShown();
  // A step of the fade-in.
  void opacityChanged(qreal opacity);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // key: the descriptor's cache key when the caller has it.
  void request(std::optional<QString> key = std::nullopt);
  void releaseLease();
  QCoro::Task<void> follow(ArtworkLoad load, int serial);
  QCoro::Task<void> decodeFile(QString file, int serial);
  void showDecoded(const QImage& image, bool atOnce);
  // Whether the width to decode at is known.
  bool canDecode() const;
  void decodeIfNeeded();
  void applyBoxSize();
  void changed();
  void paintImage(QPainter& painter, const QRectF& box, qreal opacity) const;
  QVariantAnimation* fadeAnimation();

  struct TileKeyParts {
    qint64 image = 0;
    QPointF alignment;
    qreal opacity = -1;
    bool operator==(const TileKeyParts&) const = default;
  };

  QPointer<ArtworkService> service_;
  ArtworkDescriptor descriptor_;
  MetadataArtworkOptions options_;
  QString cacheKey_;
  std::optional<ArtworkLoad> lease_;
  std::optional<QString> file_;
  std::optional<int> decodedWidth_;
  QImage image_;
  // The image as drawn in the current box, scaled once per box or image rather than per paint.
  QPixmap drawn_;
  QString drawnKey_;
  QWidget* placeholder_ = nullptr;
  std::function<void()> tileChanged_;
  QTimer retry_;
  QVariantAnimation* fade_ = nullptr;
  mutable TileKeyParts tileKeyParts_;
  mutable QString tileKey_;
  qreal opacity_ = 1;
  int serial_ = 0;
  int requests_ = 0;
  bool immediate_ = false;  // the file was in the cache when the lease was taken
};

}  // namespace cdl
