#pragma once

#include <QAbstractButton>
#include <QHash>
#include <QMargins>
#include <QPointer>
#include <QWidget>
#include <functional>

class QScrollBar;
class QScrollArea;
class QVariantAnimation;
class QGraphicsOpacityEffect;

namespace cdl {

class TvAction;
class ElidedText;
class AppText;
class IconView;

// The height the shelves reserve for a tile caption (title and subtitle line with their gaps).
struct ShelfMetrics {
  // For a text scale and experience: 15 × 1.35 + 8 + 2 + 12.5 × 1.35 at scale 1 on the desktop
  // (47.125), 20 and 17 points on television; each size is scaled first.
  // titleLines > 1 adds a title line for each more (a grid's narrow tiles).
  static double captionHeight(double textScale, bool television, int titleLines = 1);
  // For the current text scale and the context's experience, with the title lines the tiles
  // under context show (tileTitleLines).
  static double captionHeight(const QWidget* context = nullptr);
};

// A tappable, focusable surface that tells its content whether it is hovered or keyboard focused.
// Outside television it is a button (click, Enter, Space); in television it holds a TvAction
// whose focus ring replaces the hover look, and `hovered()` stays false.
class Hoverable : public QAbstractButton {
  Q_OBJECT
 public:
  struct Options {
    std::function<void()> onTap;
    QString semanticLabel;
    bool autofocus = false;
    // The content fills the surface without a layout: for a surface its owner sizes (a tile's
    // cover), which a grid makes dozens of at once. Television keeps its layout.
    bool fill = false;
  };
  // Takes ownership of content, which fills the surface.
  Hoverable(QWidget* content, Options options, QWidget* parent = nullptr);
  bool hovered() const { return hovered_; }
  // Keyboard focus that a keyboard user moved here: the surface shows its focus ring. Never on
  // television, where the TvAction draws its own.
  bool focusShown() const { return focusShown_; }
  QWidget* content() const { return content_; }
  // The television action around the content, null outside television.
  TvAction* tvAction() const { return tvAction_; }
  void setOnTap(std::function<void()> onTap);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;

 Q_SIGNALS:
  void hoveredChanged(bool hovered);
  void focusShownChanged(bool shown);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void updateHovered();
  void setFocusShown(bool shown);

  QWidget* content_;
  Options options_;
  TvAction* tvAction_ = nullptr;
  bool pointerInside_ = false;
  bool focusShown_ = false;
  bool hovered_ = false;
};

// A shelf's title line with its trailing link (label and chevron).
class ShelfHeader : public QWidget {
  Q_OBJECT
 public:
  ShelfHeader(const QString& title, const QString& actionLabel, std::function<void()> onAction,
              QWidget* parent = nullptr);
  ElidedText* titleText() const { return title_; }
  Hoverable* link() const { return link_; }
  // A new label for the link (its text and accessible name), keeping the rest as built.
  void setActionLabel(const QString& actionLabel);

 private:
  ElidedText* title_;
  ElidedText* linkText_ = nullptr;
  Hoverable* link_;
};

// A round previous or next arrow over a shelf line; invisible arrows let pointer input through.
class ShelfArrow : public QWidget {
  Q_OBJECT
 public:
  enum class Direction { Previous, Next };
  ShelfArrow(Direction direction, std::function<void()> onPressed, QWidget* parent = nullptr);
  void setShown(bool shown);
  // The wanted state, not the fading opacity.
  bool shown() const { return shown_; }
  double opacity() const;
  Hoverable* button() const { return button_; }
  // The fill alpha of the circle: 0.78 hovered, 0.55 otherwise (animated in between).
  double fillOpacity() const { return fill_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void retranslate();

  Direction direction_;
  Hoverable* button_;
  QGraphicsOpacityEffect* opacityEffect_;
  QVariantAnimation* fade_;
  QVariantAnimation* fillAnimation_;
  double fill_ = 0.55;
  bool shown_ = false;
};

struct MediaShelfOptions {
  QString title;
  QString actionLabel;
  std::function<void()> onAction;
  int itemCount = 0;
  // Builds the tile at an index; the shelf owns what it returns and deletes tiles it scrolls
  // far out of view, asking again when they come back.
  std::function<QWidget*(int index)> itemBuilder;
  int itemWidth = 120;  // logical pixels
  double artworkHeight = 180;
  // Left and right set the margins of the header and the line.
  QMargins insets{24, 0, 24, 0};
};

class ShelfLine;

// A titled horizontal shelf of equally wide tiles. On the desktop the line builds only the tiles
// in view plus a margin, and round arrows shown while the pointer is over it page by whole
// tiles. On television every tile is built at once, there are no arrows and the line is 8
// logical pixels taller (room for focus rings).
class MediaShelf : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kGap = 20;
  static constexpr int kPageMs = 380;

  explicit MediaShelf(MediaShelfOptions options, QWidget* parent = nullptr);
  ~MediaShelf() override;

  const MediaShelfOptions& options() const { return options_; }
  int stride() const { return options_.itemWidth + kGap; }
  // Height of the line: artwork + caption + 4 (+ 12 on television).
  int lineHeight() const;

  // New items: drops every built tile and builds again (the offset is kept where it still fits).
  void setItems(int itemCount, std::function<QWidget*(int index)> itemBuilder);
  void setItemCount(int itemCount);
  // Changes the header's action label in place (the tiles stay).
  void setActionLabel(const QString& actionLabel);
  // Rebuilds every tile (the items changed but not their number).
  void rebuildTiles();

  // The tile built for an index, or null when it is not built now.
  QWidget* tileAt(int index) const;
  int builtTileCount() const;

  bool hovering() const { return hovering_; }
  bool canScrollBack() const { return canScrollBack_; }
  bool canScrollForward() const { return canScrollForward_; }
  // Horizontal scroll position and its range (logical pixels).
  int scrollOffset() const;
  int maxScrollOffset() const;
  void setScrollOffset(int offset);
  bool animating() const;

  // Pages by whole tiles in a direction (−1 or +1); animates, or jumps under reduced motion.
  void page(int direction);
  // Tiles per page for a viewport width: ⌊(width − insets + 20) / stride⌋, clamped to 1..2^20.
  static int tilesPerPage(double viewportWidth, int leftInset, int rightInset, int stride);
  // The offset a page lands on: (direction × tiles + round(offset / stride)) × stride, clamped.
  static double pageTarget(double offset, int direction, int tiles, int stride, double minOffset,
                           double maxOffset);

  ShelfHeader* header() const { return header_; }
  ShelfArrow* previousArrow() const { return previous_; }
  ShelfArrow* nextArrow() const { return next_; }
  // The area that holds the line (and the arrows over it).
  QWidget* lineArea() const { return lineArea_; }

 Q_SIGNALS:
  void edgesChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void updateEdges();
  void setHovering(bool hovering);
  void placeArrows();
  void revealTile(QWidget* inside);

  MediaShelfOptions options_;
  bool television_;
  ShelfHeader* header_;
  QWidget* lineArea_;
  ShelfLine* line_ = nullptr;        // desktop
  QScrollArea* tvScroll_ = nullptr;  // television
  QList<QWidget*> tvTiles_;
  ShelfArrow* previous_ = nullptr;
  ShelfArrow* next_ = nullptr;
  QVariantAnimation* pageAnimation_;
  bool hovering_ = false;
  bool canScrollBack_ = false;
  bool canScrollForward_ = false;
};

}  // namespace cdl
