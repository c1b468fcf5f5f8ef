#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/components/media_shelf.h"

class QVariantAnimation;

namespace cdl {

class ElidedText;
class IconView;

// The rounded picture frame of a tile: muted fill, a shadow by theme and hover, the artwork (or a
// placeholder icon) zoomed to 1.04 while hovered, an optional shade over the lower part and an
// optional overlay. Layers are clipped to the rounded corners.
class TileCover : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRadius = 12;
  // Takes ownership of artwork and overlay (either may be null).
  TileCover(QWidget* artwork, QWidget* overlay, bool shade, QWidget* parent = nullptr);
  void setHovered(bool hovered);
  bool hovered() const { return hovered_; }
  // Replaces the artwork (null: the placeholder); the old one is deleted.
  void setArtwork(QWidget* artwork);
  QWidget* artwork() const { return artwork_; }
  QWidget* overlay() const { return overlay_; }
  // The placeholder icon, shown only while there is no artwork.
  IconView* placeholder() const { return placeholder_; }
  bool shade() const { return shade_; }
  // The current picture zoom (1.0 → 1.04 while hovered) and shadow look; animated in between.
  double zoom() const { return zoom_; }
  double shadowOpacity() const;
  double shadowOffset() const;
  double shadowBlur() const;
  // The shadow opacity the theme and hover state ask for (dark 0.55/0.35, light 0.28/0.14).
  static double shadowOpacityFor(bool darkTheme, bool hovered);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void placeLayers();

  QWidget* clip_;
  QSize maskedSize_;
  QPointer<QWidget> artwork_;
  QWidget* overlay_;
  IconView* placeholder_;
  QWidget* shadeLayer_ = nullptr;
  bool shade_;
  bool hovered_ = false;
  double zoom_ = 1.0;
  double frame_ = 0.0;  // 0 at rest, 1 hovered: drives the shadow
  QVariantAnimation* zoomAnimation_;
  QVariantAnimation* frameAnimation_;
};

// A tile's title line and optional subtitle line (centred and larger on television).
class TileCaption : public QWidget {
  Q_OBJECT
 public:
  TileCaption(const QString& title, const QString& subtitle, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  void setSubtitle(const QString& subtitle);
  ElidedText* titleText() const { return title_; }
  // Null while the subtitle is empty.
  ElidedText* subtitleText() const;
  QSize sizeHint() const override;

 private:
  ElidedText* title_;
  ElidedText* subtitle_;
  bool television_;
};

// The rating over a poster: bold italic white text with a dark glow.
class TileRatingBadge : public QWidget {
  Q_OBJECT
 public:
  explicit TileRatingBadge(const QString& rating, QWidget* parent = nullptr);
  void setRating(const QString& rating);
  QString rating() const { return rating_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString rating_;
};

// The progress text and bar over a landscape tile's picture.
class TileProgressOverlay : public QWidget {
  Q_OBJECT
 public:
  explicit TileProgressOverlay(QWidget* parent = nullptr);
  void setProgressLabel(const QString& label);
  void setProgress(std::optional<double> progress);
  QString progressLabel() const { return label_; }
  std::optional<double> progress() const { return progress_; }
  bool hasBar() const { return progress_.has_value(); }
  // The filled share of the bar: progress clamped to 0..1.
  double fillFraction() const;
  // The bar's fill colour: white, the theme's focus ring on television.
  QColor fillColor() const;
  // The bar's rectangle in this widget (empty without progress).
  QRectF barRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString label_;
  std::optional<double> progress_;
};

struct PosterTileOptions {
  QString title;
  QString subtitle;
  QWidget* artwork = nullptr;  // owned by the tile; null: placeholder icon
  QString rating;              // empty: no badge
  std::function<void()> onTap;
  bool autofocus = false;
};

// A portrait 2:3 tile for films and series with an optional rating over its picture.
class PosterTile : public QWidget {
  Q_OBJECT
 public:
  explicit PosterTile(PosterTileOptions options, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  void setSubtitle(const QString& subtitle);
  void setRating(const QString& rating);
  void setArtwork(QWidget* artwork);
  void setOnTap(std::function<void()> onTap);
  QString title() const { return title_; }
  Hoverable* hoverable() const { return hoverable_; }
  TileCover* cover() const { return cover_; }
  TileCaption* caption() const { return caption_; }
  // Null without a rating.
  TileRatingBadge* ratingBadge() const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();

  QString title_;
  Hoverable* hoverable_;
  TileCover* cover_;
  TileCaption* caption_;
  TileRatingBadge* badge_;
};

struct LandscapeTileOptions {
  QString title;
  QString subtitle;
  QWidget* artwork = nullptr;      // owned by the tile; null: placeholder icon
  QString progressLabel;           // e.g. "12:05 / 45:00"; empty: none
  std::optional<double> progress;  // fraction watched; none: no bar
  std::function<void()> onTap;
  bool autofocus = false;
};

// A 16:9 tile for items being watched: shaded picture with the position text and a progress bar.
class LandscapeTile : public QWidget {
  Q_OBJECT
 public:
  explicit LandscapeTile(LandscapeTileOptions options, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  void setSubtitle(const QString& subtitle);
  void setProgress(const QString& progressLabel, std::optional<double> progress);
  void setArtwork(QWidget* artwork);
  void setOnTap(std::function<void()> onTap);
  QString title() const { return title_; }
  Hoverable* hoverable() const { return hoverable_; }
  TileCover* cover() const { return cover_; }
  TileCaption* caption() const { return caption_; }
  TileProgressOverlay* progressOverlay() const { return overlay_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();

  QString title_;
  Hoverable* hoverable_;
  TileCover* cover_;
  TileCaption* caption_;
  TileProgressOverlay* overlay_;
};

}  // namespace cdl
