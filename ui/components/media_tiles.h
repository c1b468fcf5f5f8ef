#pragma once

#include <QPixmap>
#include <QPointer>
#include <QStaticText>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <optional>

#include "ui/components/media_shelf.h"

class QVariantAnimation;

namespace cdl {

struct AppTheme;

// Artwork that a tile draws inside its own rounded frame. A grid shows dozens of tiles: an
// artwork widget of their own per tile, clipped by a mask, costs more than the artwork itself.
// The widget stays hidden under the tile and only keeps what it shows current.
class TileArtwork {
 public:
  virtual ~TileArtwork() = default;
  // The box the artwork is drawn in (logical pixels, without the hover zoom).
  virtual void setTileBox(const QSizeF& box) = 0;
  // Draws the artwork covering box, or its placeholder while it has no image.
  virtual void paintTileArtwork(QPainter& painter, const QRectF& box) const = 0;
  // Names what paintTileArtwork draws: changes with it, empty while it draws a placeholder.
  virtual QString tileArtworkKey() const = 0;
  // Called whenever what paintTileArtwork draws changes.
  virtual void setTileChanged(std::function<void()> changed) = 0;
};

// A tile's title line and optional subtitle line (centred and larger on television), drawn by
// its cover.
// The title lines of the tiles under a widget: a widget that holds narrow tiles (a grid) sets
// kTileTitleLinesProperty to 2 (and gives its tiles CoverTile::setTitleLines(2)); one line
// otherwise, and always on television.
inline constexpr char kTileTitleLinesProperty[] = "cdlTileTitleLines";
int tileTitleLines(const QWidget* context, bool television);

class TileCaption {
 public:
  TileCaption(const QWidget* context, bool television);
  QString title() const { return title_; }
  QString subtitle() const { return subtitle_; }
  bool hasSubtitle() const { return !subtitle_.isEmpty(); }
  QFont titleFont() const;
  QFont subtitleFont() const;
  Qt::Alignment alignment() const;
  // The boxes of the two lines in a caption that starts at top.
  QRect titleBox(int width, int top) const;
  QRect subtitleBox(int width, int top) const;
  int titleLines() const { return television_ ? 1 : std::max(1, titleLines_); }
  // The title's lines as last drawn (elided), for tests.
  QStringList shownTitleLines() const;

 private:
  friend class TileCover;
  // The fonts are made again only when the theme's families or the text scale change.
  void refreshFonts(const AppTheme& theme) const;
  const QWidget* context_;
  mutable int fontPixels_ = 0;
  mutable QStringList fontFamilies_;
  mutable QFont titleFont_;
  mutable QFont subtitleFont_;
  // Name the fonts' looks: the shared laid-out lines are found by them.
  mutable quint64 titleLook_ = 0;
  mutable quint64 subtitleLook_ = 0;
  QString title_;
  QString subtitle_;
  bool television_;
  // Draws a prepared line where drawText would put it in box.
  void paintLine(QPainter& p, const QStaticText& line, const QRect& box, const QFont& font) const;
  // The elided lines as last drawn, for the width and fonts they were elided at.
  int elidedWidth_ = -1;
  quint64 elidedTitleLook_ = 0;
  quint64 elidedSubtitleLook_ = 0;
  int elidedTitleLines_ = 0;
  // The title's lines (CoverTile::setTitleLines); one on television whatever is set.
  int titleLines_ = 1;
  QStaticText titleLine_;
  QStaticText titleSecondLine_;
  QStaticText subtitleLine_;
};

// The rating over a poster: bold italic white text with a dark glow.
class TileRatingBadge {
 public:
  explicit TileRatingBadge(const QString& rating) : rating_(rating) {}
  QString rating() const { return rating_; }
  // Its place in the tile, over the picture's bottom right corner.
  QRect geometry() const { return geometry_; }
  QSize size() const;

 private:
  friend class TileCover;
  QString rating_;
  QRect geometry_;
};

// The progress text and bar over a landscape tile's picture.
class TileProgressOverlay {
 public:
  explicit TileProgressOverlay(const QWidget* context) : context_(context) {}
  QString progressLabel() const { return label_; }
  std::optional<double> progress() const { return progress_; }
  bool hasBar() const { return progress_.has_value(); }
  // The filled share of the bar: progress clamped to 0..1.
  double fillFraction() const;
  // The bar's fill colour: white, the theme's focus ring on television.
  QColor fillColor() const;
  // The bar's rectangle in the tile (empty without progress).
  QRectF barRect() const;

 private:
  friend class TileCover;
  void paint(QPainter& p) const;
  const QWidget* context_;
  QSize frame_;
  QString label_;
  std::optional<double> progress_;
};

// The face of a tile, drawn in one paint: the rounded picture frame (muted fill, a shadow by
// theme and hover, the artwork or a placeholder icon zoomed to 1.04 while hovered, an optional
// shade over the lower part, the progress and, with keyboard focus, the focus ring), the rating
// badge and the caption under it.
class TileCover : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRadius = 12;
  // Takes ownership of artwork (may be null).
  TileCover(double aspect, QWidget* artwork, bool shade, bool progress, QWidget* parent = nullptr);
  ~TileCover() override;
  void setHovered(bool hovered);
  bool hovered() const { return hovered_; }
  // A ring in the theme's focus-ring colour around the picture while the tile has keyboard focus.
  void setFocusRing(bool shown);
  bool focusRing() const { return focusRing_; }
  // Replaces the artwork (null: the placeholder); the old one is deleted.
  void setArtwork(QWidget* artwork);
  QWidget* artwork() const { return artwork_; }
  // The placeholder icon shows only while there is no artwork, in the theme's muted foreground.
  bool placeholderShown() const { return !artwork_; }
  QColor placeholderColor() const;
  bool shade() const { return shade_; }
  // The current picture zoom (1.0 → 1.04 while hovered) and shadow look; animated in between.
  double zoom() const { return zoom_; }
  double shadowOpacity() const;
  double shadowOpacity(const AppTheme& theme) const;
  double shadowOffset() const;
  double shadowBlur() const;
  // The shadow opacity the theme and hover state ask for (dark 0.55/0.35, light 0.28/0.14).
  static double shadowOpacityFor(bool darkTheme, bool hovered);
  // The picture frame and the zoomed picture in it.
  QRect frameRect() const;
  QRect pictureRect() const;

  TileCaption& caption() { return caption_; }
  const TileCaption& caption() const { return caption_; }
  void setTitle(const QString& title);
  void setSubtitle(const QString& subtitle);
  // Two lines let a long title wrap, the second elided at its end (grid tiles); one by default.
  void setTitleLines(int lines);
  // Null without a rating.
  const TileRatingBadge* ratingBadge() const;
  void setRating(const QString& rating);
  // Null on a tile without progress.
  const TileProgressOverlay* progressOverlay() const { return overlay_ ? &*overlay_ : nullptr; }
  void setProgress(const QString& label, std::optional<double> progress);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  int pictureHeight() const;
  void place();
  void paintPicture(QPainter& p, const QRect& frame);
  // Shadow, fill and picture of a tile at rest in one shared pixmap; false when not at rest.
  bool paintRestLook(QPainter& p, const QRect& frame, const AppTheme& theme);
  const QPixmap& shadowLook(const QRect& frame, const AppTheme& theme) const;
  QPixmap roundedPicture(const QRect& frame, TileArtwork* drawn);
  void rememberRestPicture(const QPixmap& picture, const QString& art, const QSize& size,
                           qreal ratio);

  double aspect_;
  QPointer<QWidget> artwork_;
  bool shade_;
  bool television_;
  bool hovered_ = false;
  bool focusRing_ = false;
  bool laidOut_ = false;
  double zoom_ = 1.0;
  double frame_ = 0.0;  // 0 at rest, 1 hovered: drives the shadow
  TileCaption caption_;
  TileRatingBadge badge_;
  std::optional<TileProgressOverlay> overlay_;
  QVariantAnimation* zoomAnimation_ = nullptr;
  QVariantAnimation* frameAnimation_ = nullptr;
  // The rounded picture as drawn last, while zoomed (at rest the shared cache holds it).
  QPixmap picture_;
  QString pictureKey_;
  // The shared look at rest (shadow, fill and picture) as drawn last, and what it was drawn for.
  QPixmap restPicture_;
  QString restArt_;
  QSize restSize_;
  qreal restRatio_ = 0;
  double restShadow_ = -1;
  QRgb restFill_ = 0;
  // The rating badge as drawn last.
  QPixmap badgeLook_;
  QString badgeLookRating_;
  QSize badgeLookSize_;
  qreal badgeLookRatio_ = 0;
  int badgeLookPixels_ = 0;
};

struct PosterTileOptions {
  QString title;
  QString subtitle;
  QWidget* artwork = nullptr;  // owned by the tile; null: placeholder icon
  QString rating;              // empty: no badge
  std::function<void()> onTap;
  bool autofocus = false;
};

// What poster and landscape tiles share: a cover with its caption inside one hoverable action.
class CoverTile : public QWidget {
  Q_OBJECT
 public:
  // Passed on to the cover.
  void setTitleLines(int lines);
  void setTitle(const QString& title);
  void setSubtitle(const QString& subtitle);
  void setArtwork(QWidget* artwork);
  void setOnTap(std::function<void()> onTap);
  QString title() const { return title_; }
  Hoverable* hoverable() const { return hoverable_; }
  TileCover* cover() const { return cover_; }
  const TileCaption* caption() const { return &cover_->caption(); }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  struct Shape {
    const char* name;       // object names "<name>" and "<name>-action"
    double aspect;          // width / height of the picture
    double heightPerWidth;  // the picture's height per pixel of width, exactly
    int hintWidth;          // the width the size hint is for
    bool progress;          // shaded picture with position text and bar
  };
  CoverTile(const Shape& shape, const QString& title, const QString& subtitle, QWidget* artwork,
            std::function<void()> onTap, bool autofocus, QWidget* parent);
  // Screen readers get the painted subtitle and `second` (rating or progress) as the action's
  // description.
  void describeWith(const QString& second);
  void resizeEvent(QResizeEvent* event) override;
  virtual void describe() = 0;

 private:
  QString title_;
  double heightPerWidth_;
  int hintWidth_;
  Hoverable* hoverable_;
  TileCover* cover_;
};

// A portrait 2:3 tile for films and series with an optional rating over its picture.
class PosterTile : public CoverTile {
  Q_OBJECT
 public:
  explicit PosterTile(PosterTileOptions options, QWidget* parent = nullptr);
  void setRating(const QString& rating);
  // setSubtitle and setRating at once: screen readers' description is written once.
  void setSubtitleAndRating(const QString& subtitle, const QString& rating);
  // Null without a rating.
  const TileRatingBadge* ratingBadge() const { return cover()->ratingBadge(); }

 protected:
  void describe() override;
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
class LandscapeTile : public CoverTile {
  Q_OBJECT
 public:
  explicit LandscapeTile(LandscapeTileOptions options, QWidget* parent = nullptr);
  void setProgress(const QString& progressLabel, std::optional<double> progress);
  const TileProgressOverlay* progressOverlay() const { return cover()->progressOverlay(); }

 protected:
  void describe() override;
};

}  // namespace cdl
