/*
 * Shows a titled horizontal row of tiles with a header link. On the desktop, ShelfLine places the
 * tiles by hand and builds those near the view; on television the whole row is built into a
 * QScrollArea. The horizontal scroll bar holds the position for both: paging animates its value,
 * ShelfLine lays out again when it moves, and updateEdges reads it to decide which arrows may
 * show. The arrows also need the pointer over the line area, which an event filter watches. After
 * construction exactly one of line_ and tvScroll_ is set, and the MediaShelf methods branch on
 * that.
 */
#include "ui/components/media_shelf.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "l10n/media_shelf_texts.h"
#include "ui/adaptive/app_experience.h"
#include "ui/components/app_icons.h"
#include "ui/components/app_text.h"
#include "ui/components/media_tiles.h"
#include "ui/theme/app_theme.h"
#include "ui/tokens/app_motion.h"
#include "ui/tokens/app_text_scale.h"
#include "ui/tv/tv_action.h"

namespace cdl {

namespace {

constexpr char32_t kShelfChevronLeft = 0xE06E;
constexpr char32_t kShelfChevronRight = 0xE06F;
constexpr int kShelfArrowSize = 44;

// A one-line text with its own size and weight, restyled from the theme's colours.
class ShelfText : public ElidedText {
 public:
  ShelfText(const QString& text, double pointSize, QFont::Weight weight, QWidget* parent = nullptr)
      : ElidedText(text, AppTextRole::P, parent), pointSize_(pointSize), weight_(weight) {}
  void setMuted(bool muted) {
    muted_ = muted;
    applyTheme(AppTheme::of(this));
  }
  void applyTheme(const AppTheme& theme) override {
    QFont font = AppText::styleOf(theme, AppTextRole::P).font();
    // Kept at 1 or more because QFont::setPixelSize refuses zero and negative sizes.
    font.setPixelSize(std::max(1, int(std::lround(AppTextScale::scale(pointSize_)))));
    font.setWeight(weight_);
    setFont(font);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText,
                 muted_ ? theme.colors.mutedForeground : theme.colors.foreground);
    setPalette(pal);
  }

 private:
  double pointSize_;
  QFont::Weight weight_;
  bool muted_ = false;
};

// The round arrow's face: a translucent black circle with a white border and chevron.
class ShelfArrowFace : public QWidget {
 public:
  ShelfArrowFace(char32_t glyph, const ShelfArrow* arrow, QWidget* parent)
      : QWidget(parent), glyph_(glyph), arrow_(arrow) {
    setFixedSize(kShelfArrowSize + 16, kShelfArrowSize + 16);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 60-pixel widget centres the circle across but lifts it by 3, so it spans 8 to 52 in x
    // and 5 to 49 in y. The shadow, 3 lower and up to 5 wider, ends at 57 and is not cut off.
    const QRectF circle((width() - kShelfArrowSize) / 2.0, (height() - kShelfArrowSize) / 2.0 - 3,
                        kShelfArrowSize, kShelfArrowSize);
    // A soft shadow 3 down: a few widening rings of falling alpha.
    for (int i = 5; i >= 1; --i) {
      // The alpha is int(12.75), so 12 per ellipse. The five filled ellipses overlap, so the shade
      // adds up near the circle and thins out over the last 5 pixels.
      QColor shade(0, 0, 0, int(255 * 0.25 / 5.0));
      p.setPen(Qt::NoPen);
      p.setBrush(shade);
      p.drawEllipse(circle.translated(0, 3).adjusted(-i, -i, i, i));
    }
    QColor fill(0, 0, 0);
    // Read from the arrow at each paint, so the arrow's animation has only to change its value and
    // update the face.
    fill.setAlphaF(float(arrow_->fillOpacity()));
    QColor border(255, 255, 255);
    border.setAlphaF(0.18f);
    p.setBrush(fill);
    p.setPen(QPen(border, 1));
    // Inset by half the pen's width, so that the 1-pixel border stays inside the 44-pixel circle.
    p.drawEllipse(circle.adjusted(0.5, 0.5, -0.5, -0.5));
    const QRectF glyph(circle.center().x() - 11, circle.center().y() - 11, 22, 22);
    paintIconGlyph(p, glyph_, glyph, Qt::white);
  }

 private:
  char32_t glyph_;
  const ShelfArrow* arrow_;
};

// The header link's content: label, 2 pixels, chevron; foreground while hovered, else muted.
class ShelfLinkContent : public QWidget, public ThemeAware {
 public:
  explicit ShelfLinkContent(const QString& label, QWidget* parent = nullptr) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    text_ = new ShelfText(label, 15, QFont::Normal);
    text_->setObjectName(QStringLiteral("shelf-link-label"));
    icon_ = new IconView(AppIcon(kShelfChevronRight), 18);
    row->addWidget(text_);
    row->addWidget(icon_);
    // Called last because it uses both text_ and icon_.
    setHovered(false);
  }
  void setHovered(bool hovered) {
    hovered_ = hovered;
    text_->setMuted(!hovered);
    applyTheme(AppTheme::of(this));
  }
  void applyTheme(const AppTheme& theme) override {
    icon_->setColor(hovered_ ? theme.colors.foreground : theme.colors.mutedForeground);
  }

 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::Polish) applyTheme(AppTheme::of(this));
    return QWidget::event(event);
  }

 private:
  bool hovered_ = false;
  ShelfText* text_;
  IconView* icon_;
};

// Whether focus highlights show: after a key press, until the next mouse press, as keyboard users
// expect and mouse users do not (a focused tile would otherwise look hovered after every click).
class HoverableHighlightMode : public QObject {
 public:
  static bool keyboard() {
    // Makes sure the filter is installed before the flag is read; key presses before that are not
    // counted.
    instance();
    return keyboard_;
  }
  static void instance() {
    // The initialiser runs once. It needs an existing application object, which then owns the
    // filter and passes it the events of its widgets before they are delivered.
    static HoverableHighlightMode* mode = [] {
      auto* created = new HoverableHighlightMode;
      created->setParent(QCoreApplication::instance());
      QCoreApplication::instance()->installEventFilter(created);
      return created;
    }();
    Q_UNUSED(mode);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    // Because the filter runs before delivery, a Tab press is recorded before it moves the focus,
    // and focusInEvent already sees keyboard mode.
    if (event->type() == QEvent::KeyPress) keyboard_ = true;
    if (event->type() == QEvent::MouseButtonPress) keyboard_ = false;
    return false;
  }

 private:
  static inline bool keyboard_ = false;
};

}  // namespace

// --- ShelfMetrics ------------------------------------------------------------------------------

double ShelfMetrics::captionHeight(double textScale, bool television, int titleLines) {
  // Desktop at scale 1 with one title line: 15 * 1.35 + 8 + 2 + 12.5 * 1.35 = 47.125. Television
  // under the same conditions: 27 + 10 + 22.95 = 59.95. A line count below 1 is taken as 1.
  const double title = television ? 20 : 15;
  const double subtitle = television ? 17 : 12.5;
  return title * textScale * 1.35 * std::max(1, titleLines) + 8 + 2 + subtitle * textScale * 1.35;
}

double ShelfMetrics::captionHeight(const QWidget* context) {
  const bool television = AppExperience::isTelevision(context);
  return captionHeight(AppTextScale::factor(), television, tileTitleLines(context, television));
}

// --- Hoverable ---------------------------------------------------------------------------------

Hoverable::Hoverable(QWidget* content, Options options, QWidget* parent)
    : QAbstractButton(parent), content_(content), options_(std::move(options)) {
  // Installed with the first surface rather than at the first focus, so that the key press which
  // moves the focus there is already seen.
  HoverableHighlightMode::instance();
  // Each accessible name change is an accessibility event; a new surface has no name yet.
  if (!options_.semanticLabel.isEmpty()) setAccessibleName(options_.semanticLabel);
  const bool television = AppExperience::isTelevision(this);
  QVBoxLayout* layout = nullptr;
  // A filling desktop surface gets no layout: resizeEvent stretches the content over it, and the
  // size hints come straight from the content.
  if (television || !options_.fill) {
    layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  if (television) {
    TvAction::Options tv;
    tv.onPressed = options_.onTap;
    tv.semanticLabel = options_.semanticLabel;
    tv.autofocus = options_.autofocus;
    tv.insets = QMargins(0, 0, 0, 0);
    tvAction_ = new TvAction(content_, std::move(tv), this);
    // The surface is found by its own name; the remote's focus lands on this one.
    tvAction_->setObjectName(QStringLiteral("hoverable-tv-action"));
    layout->addWidget(tvAction_);
    setFocusPolicy(Qt::NoFocus);
    // Calling setFocus on the surface passes the focus on to the TvAction, as the surface takes
    // none itself.
    setFocusProxy(tvAction_);
    // The rest sets up the desktop's mouse and click handling; here the TvAction already holds the
    // callback.
    return;
  }
  if (content_) {
    if (layout) {
      layout->addWidget(content_);
    } else {
      content_->setParent(this);
      content_->setGeometry(rect());
    }
    // Clicks anywhere on the content are the surface's.
    content_->setAttribute(Qt::WA_TransparentForMouseEvents);
    content_->setFocusPolicy(Qt::NoFocus);
  }
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractButton::clicked, this, [this] {
    // Looked up at click time, so setOnTap can replace the callback without a new connection.
    if (options_.onTap) options_.onTap();
  });
}

void Hoverable::setOnTap(std::function<void()> onTap) {
  options_.onTap = onTap;
  // The TvAction was given its own copy of the callback in the constructor, so both places have to
  // change together.
  if (tvAction_) tvAction_->setOnPressed(std::move(onTap));
}

QSize Hoverable::sizeHint() const {
  if (layout()) return layout()->sizeHint();
  // Without a layout or content this is an invalid size, which Qt reads as no preference.
  return content_ ? content_->sizeHint() : QSize();
}

QSize Hoverable::minimumSizeHint() const {
  if (layout()) return layout()->minimumSize();
  return content_ ? content_->minimumSizeHint() : QSize();
}

void Hoverable::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  if (!layout() && content_) content_->setGeometry(rect());
}

bool Hoverable::hasHeightForWidth() const { return content_ && content_->hasHeightForWidth(); }

int Hoverable::heightForWidth(int width) const {
  // -1 is Qt's answer for a widget whose height does not depend on its width.
  return content_ ? content_->heightForWidth(width) : -1;
}

// QAbstractButton leaves painting pure virtual; nothing is drawn here because the content is a
// child widget that paints itself.
void Hoverable::paintEvent(QPaintEvent*) {}

void Hoverable::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  pointerInside_ = true;
  updateHovered();
}

void Hoverable::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  pointerInside_ = false;
  updateHovered();
}

// Focus that returns because the window became active does not count, so switching back to the
// application does not light up a tile.
void Hoverable::focusInEvent(QFocusEvent* event) {
  QAbstractButton::focusInEvent(event);
  // Only focus that a keyboard user moved shows the highlight.
  setFocusShown(!tvAction_ && event->reason() != Qt::MouseFocusReason &&
                event->reason() != Qt::ActiveWindowFocusReason &&
                HoverableHighlightMode::keyboard());
}

void Hoverable::focusOutEvent(QFocusEvent* event) {
  QAbstractButton::focusOutEvent(event);
  setFocusShown(false);
}

void Hoverable::setFocusShown(bool shown) {
  const bool changed = shown != focusShown_;
  // Stored before updateHovered, which reads it. The signal goes out last, so its listeners find
  // both states up to date.
  focusShown_ = shown;
  updateHovered();
  if (changed) Q_EMIT focusShownChanged(focusShown_);
}

void Hoverable::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Select) {
    event->accept();
    // Repeats are accepted but do not click, so holding the key down runs the action once.
    if (!event->isAutoRepeat()) click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void Hoverable::updateHovered() {
  // Pointer and shown focus feed one state: if the pointer leaves while the focus still shows, the
  // surface stays hovered and no signal is sent. On television it stays false.
  const bool hovered = !tvAction_ && (pointerInside_ || focusShown_);
  if (hovered == hovered_) return;
  hovered_ = hovered;
  Q_EMIT hoveredChanged(hovered_);
}

// --- ShelfHeader -------------------------------------------------------------------------------

ShelfHeader::ShelfHeader(const QString& title, const QString& actionLabel,
                         std::function<void()> onAction, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("shelf-header"));
  const bool television = AppExperience::isTelevision(this);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  auto* titleText = new ShelfText(title, television ? 24 : 19, QFont::Bold);
  titleText->setObjectName(QStringLiteral("shelf-title"));
  titleText->setAccessibleName(title);
  title_ = titleText;
  // The title's stretch takes the spare width and so keeps the link at the end edge.
  row->addWidget(title_, 1, Qt::AlignVCenter);
  auto* content = new ShelfLinkContent(actionLabel);
  // ShelfText has no Q_OBJECT of its own, so it is looked up by its base type and object name. The
  // pointer is kept for setActionLabel.
  linkText_ = content->findChild<ElidedText*>(QStringLiteral("shelf-link-label"));
  link_ = new Hoverable(content, {.onTap = std::move(onAction), .semanticLabel = actionLabel});
  link_->setObjectName(QStringLiteral("shelf-action"));
  link_->setAccessibleName(actionLabel);
  connect(link_, &Hoverable::hoveredChanged, content,
          [content](bool hovered) { content->setHovered(hovered); });
  row->addWidget(link_, 0, Qt::AlignVCenter);
}

// The label lives in up to three places that must agree: the visible text, the surface's
// accessible name and, on television, that of the TvAction which takes the focus.
void ShelfHeader::setActionLabel(const QString& actionLabel) {
  if (linkText_) linkText_->setText(actionLabel);
  link_->setAccessibleName(actionLabel);
  if (QWidget* tv = link_->tvAction()) tv->setAccessibleName(actionLabel);
}

// --- ShelfArrow --------------------------------------------------------------------------------

ShelfArrow::ShelfArrow(Direction direction, std::function<void()> onPressed, QWidget* parent)
    : QWidget(parent), direction_(direction) {
  setObjectName(direction == Direction::Previous ? QStringLiteral("shelf-previous")
                                                 : QStringLiteral("shelf-next"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* face = new ShelfArrowFace(
      direction == Direction::Previous ? kShelfChevronLeft : kShelfChevronRight, this, nullptr);
  button_ = new Hoverable(face, {.onTap = std::move(onPressed)});
  button_->setObjectName(objectName() + QStringLiteral("-button"));
  layout->addWidget(button_);
  setFixedSize(face->size());
  fillAnimation_ = new QVariantAnimation(this);
  connect(fillAnimation_, &QVariantAnimation::valueChanged, this, [this, face](const QVariant& v) {
    fill_ = v.toDouble();
    face->update();
  });
  connect(button_, &Hoverable::hoveredChanged, this, [this, face](bool hovered) {
    const double target = hovered ? 0.78 : 0.55;
    fillAnimation_->stop();
    // A duration of 0 or less means no animation, so the target is set at once and the face
    // repainted by hand.
    const int ms = AppMotion::duration(150);
    if (ms <= 0) {
      fill_ = target;
      face->update();
      return;
    }
    fillAnimation_->setDuration(ms);
    // Starts from the present fill, so a pointer that leaves halfway turns the fade around without
    // a jump.
    fillAnimation_->setStartValue(fill_);
    fillAnimation_->setEndValue(target);
    fillAnimation_->start();
  });
  // The arrow fades by opacity and is never hidden as a widget, so mouse and focus have to be
  // switched off separately while it is invisible.
  opacityEffect_ = new QGraphicsOpacityEffect(this);
  opacityEffect_->setOpacity(0);
  setGraphicsEffect(opacityEffect_);
  fade_ = new QVariantAnimation(this);
  connect(fade_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { opacityEffect_->setOpacity(v.toDouble()); });
  // Hidden arrows let the pointer through to the tiles under them and take no focus.
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  button_->setFocusPolicy(Qt::NoFocus);
  // Comes after button_ exists, since it sets the button's name and tooltip.
  retranslate();
}

void ShelfArrow::setShown(bool shown) {
  // Both updateEdges and setHovering call this with possibly unchanged values; returning here
  // keeps a running fade from being restarted.
  if (shown == shown_) return;
  shown_ = shown;
  setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
  button_->setFocusPolicy(shown ? Qt::StrongFocus : Qt::NoFocus);
  // An invisible arrow must not keep the keyboard focus, or Enter would still press it.
  if (!shown && button_->hasFocus()) button_->clearFocus();
  fade_->stop();
  const double target = shown ? 1.0 : 0.0;
  const int ms = AppMotion::duration(150);
  if (ms <= 0) {
    opacityEffect_->setOpacity(target);
    return;
  }
  fade_->setDuration(ms);
  // Fades from where it stands: an arrow hidden again at opacity 0.4 goes from 0.4 to 0, not from
  // 1.
  fade_->setStartValue(opacityEffect_->opacity());
  fade_->setEndValue(target);
  fade_->start();
}

double ShelfArrow::opacity() const { return opacityEffect_->opacity(); }

void ShelfArrow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) retranslate();
}

void ShelfArrow::retranslate() {
  const QString label = mediaShelfText(
      this, direction_ == Direction::Previous ? MediaShelfText::Previous : MediaShelfText::Next);
  button_->setAccessibleName(label);
  button_->setToolTip(label);
}

// --- ShelfLine ---------------------------------------------------------------------------------

// The desktop line: a horizontal scroll area that places the tiles itself and builds only those
// in view plus a margin.
class ShelfLine : public QAbstractScrollArea {
 public:
  // Tiles built beyond each edge of the view, and kept before they are deleted.
  static constexpr int kBuildMargin = 2;
  // Wider than the build margin, so small moves back and forth do not delete and rebuild the same
  // tiles. With tiles 5 to 9 in view, 3 to 11 are built and those already built from 1 to 13 are
  // kept.
  static constexpr int kKeepMargin = 4;

  explicit ShelfLine(MediaShelf* shelf) : QAbstractScrollArea(shelf), shelf_(shelf) {
    setObjectName(QStringLiteral("shelf-line"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setFocusPolicy(Qt::NoFocus);
    horizontalScrollBar()->setSingleStep(40);
  }

  // Needed before relayout when the items change, because relayout reuses the tile it already has
  // for an index.
  void clear() {
    for (QWidget* tile : std::as_const(built_)) retireWidget(tile);
    built_.clear();
  }

  QWidget* tileAt(int index) const { return built_.value(index, nullptr); }
  int builtCount() const { return int(built_.size()); }

  // Sets the scroll range, finds the tiles in view, retires those far away, builds the missing
  // near ones and moves the rest. It runs on each scroll step, resize and rebuild, so it has to be
  // cheap when little has changed.
  void relayout() {
    const MediaShelfOptions& o = shelf_->options();
    const int n = std::max(0, o.itemCount);
    const int stride = shelf_->stride();
    const int content =
        n == 0 ? 0
               : o.insets.left() + n * o.itemWidth + (n - 1) * MediaShelf::kGap + o.insets.right();
    const int width = viewport()->width();
    QScrollBar* bar = horizontalScrollBar();
    bar->setPageStep(std::max(1, width));
    // A shrinking range can clamp the value, which calls relayout again through scrollContentsBy.
    // That is why the offset is read only afterwards.
    bar->setRange(0, std::max(0, content - width));
    const int offset = bar->value();
    if (n == 0 || width <= 0) {
      clear();
      return;
    }
    // With a left inset of 24, a stride of 166, a width of 800 and an offset of 500, first is 476
    // / 166 = 2 and last is 1276 / 166 = 7. An offset smaller than the inset gives a negative
    // number, which the clamp turns into 0.
    const int first = std::clamp((offset - o.insets.left()) / stride, 0, n - 1);
    const int last = std::clamp((offset + width - o.insets.left()) / stride, 0, n - 1);
    const int buildFrom = std::max(0, first - kBuildMargin);
    const int buildTo = std::min(n - 1, last + kBuildMargin);
    const int keepFrom = first - kKeepMargin;
    const int keepTo = last + kKeepMargin;
    for (auto it = built_.begin(); it != built_.end();) {
      if (it.key() < keepFrom || it.key() > keepTo || it.key() >= n) {
        retireWidget(it.value());
        // erase returns the next entry; the old iterator is no longer valid.
        it = built_.erase(it);
      } else {
        ++it;
      }
    }
    const int height = viewport()->height();
    for (int i = buildFrom; i <= buildTo; ++i) {
      QWidget* tile = built_.value(i, nullptr);
      if (!tile) {
        if (!o.itemBuilder) continue;
        tile = o.itemBuilder(i);
        // A null tile leaves its place empty. It is not stored, so the builder is asked for it
        // again at the next relayout.
        if (!tile) continue;
        // Being a direct child of the viewport is what revealTile looks for. setParent also hides
        // the tile, hence the show below.
        tile->setParent(viewport());
        built_.insert(i, tile);
      }
      // In the example above, tile 3 lands at 24 + 3 * 166 - 500 = 22.
      tile->setGeometry(o.insets.left() + i * stride - offset, 0, o.itemWidth, height);
      tile->show();
    }
    for (auto it = built_.begin(); it != built_.end(); ++it) {
      // Tiles that are kept but lie outside the build range must move too, or they would stay at
      // their old place and cover tiles in view.
      if (it.key() >= buildFrom && it.key() <= buildTo) continue;
      it.value()->setGeometry(o.insets.left() + it.key() * stride - offset, 0, o.itemWidth, height);
    }
  }

 protected:
  // The deltas are not needed, since relayout places tiles from the absolute offset.
  void scrollContentsBy(int, int) override { relayout(); }
  void resizeEvent(QResizeEvent* event) override {
    QAbstractScrollArea::resizeEvent(event);
    relayout();
  }
  bool viewportEvent(QEvent* event) override {
    // Vertical wheel turns go to the page around the shelf.
    if (event->type() == QEvent::Wheel) {
      auto* wheel = static_cast<QWheelEvent*>(event);
      // A tie counts as vertical. A delta of (0, 120) is ignored and goes on to the parent, while
      // (120, 0) scrolls the shelf.
      if (std::abs(wheel->angleDelta().x()) <= std::abs(wheel->angleDelta().y())) {
        event->ignore();
        return false;
      }
    }
    return QAbstractScrollArea::viewportEvent(event);
  }

 private:
  MediaShelf* shelf_;
  // Built tiles by item index. The viewport is their parent, so removing an entry does not delete
  // the widget.
  QHash<int, QWidget*> built_;
};

// --- MediaShelf --------------------------------------------------------------------------------

MediaShelf::MediaShelf(MediaShelfOptions options, QWidget* parent)
    : QWidget(parent),
      options_(std::move(options)),
      television_(AppExperience::isTelevision(this)) {
  setObjectName(QStringLiteral("media-shelf"));
  auto* column = new QVBoxLayout(this);
  // Only the vertical insets go here. The side insets belong to the header row and to the scrolled
  // content, so tiles can slide out to the shelf's very edges.
  column->setContentsMargins(0, options_.insets.top(), 0, options_.insets.bottom());
  column->setSpacing(0);
  header_ = new ShelfHeader(options_.title, options_.actionLabel, options_.onAction);
  auto* headerRow = new QHBoxLayout;
  headerRow->setContentsMargins(options_.insets.left(), 0, options_.insets.right(), 0);
  headerRow->addWidget(header_);
  column->addLayout(headerRow);
  column->addSpacing(kGap);
  lineArea_ = new QWidget;
  lineArea_->setObjectName(QStringLiteral("shelf-line-area"));
  // Fixed because the scroll views inside do not take their height from the tiles.
  lineArea_->setFixedHeight(lineHeight());
  lineArea_->installEventFilter(this);
  column->addWidget(lineArea_);
  pageAnimation_ = new QVariantAnimation(this);
  pageAnimation_->setEasingCurve(QEasingCurve::OutCubic);
  connect(pageAnimation_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { setScrollOffset(int(std::lround(v.toDouble()))); });

  if (television_) {
    tvScroll_ = new QScrollArea(lineArea_);
    tvScroll_->setObjectName(QStringLiteral("shelf-line"));
    tvScroll_->setFrameShape(QFrame::NoFrame);
    tvScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tvScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The row keeps its own width instead of being fitted to the view, so it can be wider and
    // scroll.
    tvScroll_->setWidgetResizable(false);
    tvScroll_->setFocusPolicy(Qt::NoFocus);
    tvScroll_->viewport()->setAutoFillBackground(false);
    tvScroll_->setAutoFillBackground(false);
    connect(tvScroll_->horizontalScrollBar(), &QScrollBar::valueChanged, this,
            &MediaShelf::updateEdges);
    connect(tvScroll_->horizontalScrollBar(), &QScrollBar::rangeChanged, this,
            &MediaShelf::updateEdges);
  } else {
    line_ = new ShelfLine(this);
    // The constructor made the shelf its parent; the view itself belongs inside the line area.
    line_->setParent(lineArea_);
    connect(line_->horizontalScrollBar(), &QScrollBar::valueChanged, this,
            &MediaShelf::updateEdges);
    // A resize can change the range and leave the value alone, so both signals are needed.
    connect(line_->horizontalScrollBar(), &QScrollBar::rangeChanged, this,
            &MediaShelf::updateEdges);
    // A tile that keyboard focus reaches scrolls fully into view.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
      if (now && line_->viewport()->isAncestorOf(now)) revealTile(now);
    });
    previous_ = new ShelfArrow(
        ShelfArrow::Direction::Previous, [this] { page(-1); }, lineArea_);
    next_ = new ShelfArrow(
        ShelfArrow::Direction::Next, [this] { page(+1); }, lineArea_);
  }
  // Comes last because it needs the scroll view, and through updateEdges the arrows.
  rebuildTiles();
}

MediaShelf::~MediaShelf() = default;

int MediaShelf::lineHeight() const {
  // For artwork 180 high on the desktop, at scale 1 with one title line: 180 + 47.125 + 4 =
  // 231.125, rounded up to 232 so that the caption is not cut.
  return int(std::ceil(options_.artworkHeight + ShelfMetrics::captionHeight(this) +
                       (television_ ? 12 : 4)));
}

void MediaShelf::setItems(int itemCount, std::function<QWidget*(int)> itemBuilder) {
  options_.itemCount = itemCount;
  options_.itemBuilder = std::move(itemBuilder);
  rebuildTiles();
}

void MediaShelf::setActionLabel(const QString& actionLabel) {
  if (options_.actionLabel == actionLabel) return;
  options_.actionLabel = actionLabel;
  header_->setActionLabel(actionLabel);
}

void MediaShelf::setItemCount(int itemCount) {
  options_.itemCount = itemCount;
  // The tiles are built anew with the same builder; on the desktop the scroll position stays as
  // far as the new range allows.
  rebuildTiles();
}

void MediaShelf::rebuildTiles() {
  if (line_) {
    line_->clear();
    line_->relayout();
  } else {
    for (QWidget* tile : std::as_const(tvTiles_)) retireWidget(tile);
    tvTiles_.clear();
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("shelf-row"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(options_.insets.left(), 0, options_.insets.right(), 0);
    layout->setSpacing(kGap);
    for (int i = 0; i < options_.itemCount && options_.itemBuilder; ++i) {
      QWidget* tile = options_.itemBuilder(i);
      if (!tile) continue;
      tile->setFixedWidth(options_.itemWidth);
      tile->setFixedHeight(lineHeight());
      layout->addWidget(tile, 0, Qt::AlignTop);
      tvTiles_.append(tile);
    }
    row->setAutoFillBackground(false);
    // Taken out first because setWidget would delete the old row at once, while retireWidget is
    // the way the rest of this code lets widgets go.
    if (QWidget* old = tvScroll_->takeWidget()) retireWidget(old);
    tvScroll_->setWidget(row);
    // The scroll area does not size the row, so it has to take its size from its layout here.
    row->adjustSize();
  }
  updateEdges();
}

QWidget* MediaShelf::tileAt(int index) const {
  if (line_) return line_->tileAt(index);
  return index >= 0 && index < tvTiles_.size() ? tvTiles_.at(index) : nullptr;
}

int MediaShelf::builtTileCount() const {
  return line_ ? line_->builtCount() : int(tvTiles_.size());
}

// Expects one of the two to be set; `tv` is used only when `line` is null.
static QScrollBar* shelfBar(ShelfLine* line, QScrollArea* tv) {
  return line ? line->horizontalScrollBar() : tv->horizontalScrollBar();
}

int MediaShelf::scrollOffset() const { return shelfBar(line_, tvScroll_)->value(); }

int MediaShelf::maxScrollOffset() const { return shelfBar(line_, tvScroll_)->maximum(); }

// The scroll bar clamps the value to its range, so callers may pass an offset beyond either end.
void MediaShelf::setScrollOffset(int offset) { shelfBar(line_, tvScroll_)->setValue(offset); }

bool MediaShelf::animating() const {
  return pageAnimation_->state() == QAbstractAnimation::Running;
}

int MediaShelf::tilesPerPage(double viewportWidth, int leftInset, int rightInset, int stride) {
  if (stride <= 0) return 1;
  // The gap is added because n tiles have only n - 1 gaps between them. With a gap of 16, a width
  // of 800, insets of 24 and a stride of 166, 768 / 166 gives 4 whole tiles. A view narrower than
  // one tile still pages by 1.
  const double tiles = std::floor((viewportWidth - leftInset - rightInset + kGap) / stride);
  return int(std::clamp(tiles, 1.0, 1048576.0));
}

double MediaShelf::pageTarget(double offset, int direction, int tiles, int stride, double minOffset,
                              double maxOffset) {
  // Snaps to the nearest tile before stepping: offset 500 at stride 166 is tile 3, and a page of 4
  // forward gives 7 * 166 = 1162, which puts tile 7 exactly at the left inset. The stride must not
  // be 0.
  const double current = std::round(offset / stride);
  const double target = (direction * tiles + current) * stride;
  // The inner max keeps the bounds in order, as std::clamp requires, when maxOffset is below
  // minOffset.
  return std::clamp(target, minOffset, std::max(minOffset, maxOffset));
}

void MediaShelf::page(int direction) {
  // Does nothing on television, or before the view has a width.
  if (!line_ || line_->viewport()->width() <= 0) return;
  const int tiles = tilesPerPage(line_->viewport()->width(), options_.insets.left(),
                                 options_.insets.right(), stride());
  const double target =
      pageTarget(scrollOffset(), direction, tiles, stride(), 0, maxScrollOffset());
  pageAnimation_->stop();
  const int ms = AppMotion::duration(kPageMs);
  if (ms <= 0) {
    setScrollOffset(int(std::lround(target)));
    return;
  }
  pageAnimation_->setDuration(ms);
  // A press during a running animation counts from the offset reached so far, not from the earlier
  // target.
  pageAnimation_->setStartValue(double(scrollOffset()));
  pageAnimation_->setEndValue(target);
  pageAnimation_->start();
}

void MediaShelf::revealTile(QWidget* inside) {
  QWidget* tile = inside;
  while (tile && tile->parentWidget() != line_->viewport()) tile = tile->parentWidget();
  // The climb from the focused widget ended without meeting a direct child of the viewport, so
  // there is no tile to show.
  if (!tile) return;
  const int left = options_.insets.left();
  const int right = line_->viewport()->width() - options_.insets.right();
  int offset = scrollOffset();
  if (tile->x() < left) {
    // With a left inset of 24, a tile at x = -144 takes offset 500 to 332, which brings its left
    // edge to 24.
    offset -= left - tile->x();
  } else if (tile->geometry().right() + 1 > right) {
    // QRect::right() is the last pixel inside, hence the + 1. A tile ending at 836 against a limit
    // of 776 moves the offset by 60.
    offset += tile->geometry().right() + 1 - right;
  } else {
    return;
  }
  // Otherwise the next animation step would overwrite the offset set below.
  pageAnimation_->stop();
  setScrollOffset(offset);
}

void MediaShelf::updateEdges() {
  QScrollBar* bar = shelfBar(line_, tvScroll_);
  // An end counts as reached within 1 pixel: with a range of 0 to 2552, back needs a value of at
  // least 2 and forward one of at most 2550.
  const bool back = bar->value() > bar->minimum() + 1;
  const bool forward = bar->value() < bar->maximum() - 1;
  // This runs at each scroll step; the arrows and the signal are touched only when one of the
  // flags flips.
  if (back == canScrollBack_ && forward == canScrollForward_) return;
  canScrollBack_ = back;
  canScrollForward_ = forward;
  if (previous_) previous_->setShown(hovering_ && canScrollBack_);
  if (next_) next_->setShown(hovering_ && canScrollForward_);
  Q_EMIT edgesChanged();
}

void MediaShelf::setHovering(bool hovering) {
  if (hovering == hovering_) return;
  hovering_ = hovering;
  // An arrow needs both the pointer over the line and room to scroll its way. On television there
  // are no arrows.
  if (previous_) previous_->setShown(hovering_ && canScrollBack_);
  if (next_) next_->setShown(hovering_ && canScrollForward_);
}

void MediaShelf::placeArrows() {
  const QRect area = lineArea_->rect();
  if (line_) line_->setGeometry(area);
  if (tvScroll_) {
    tvScroll_->setGeometry(area);
    return;
  }
  // The arrows' faces carry an 8-pixel margin for the shadow around the 44-pixel circle.
  const int pad = (previous_->width() - kShelfArrowSize) / 2;
  // For artwork 180 high this is 68 - 8 + 3 = 63. The circle starts 5 below the widget's top, at
  // 68, so its centre lies at 90, half the artwork's height.
  const int top = int(std::lround(options_.artworkHeight / 2 - 22)) - pad + 3;
  // With an inset of 40 the circle's centre sits on the inset line: 18 - 8 = 10, and the circle
  // spans 18 to 62. With an inset of 24 the minimum of 4 applies, so the widget goes to -4 and the
  // circle starts at 4.
  const int left = std::max(options_.insets.left() - 22, 4) - pad;
  const int right = std::max(options_.insets.right() - 22, 4) - pad;
  previous_->move(left, top);
  next_->move(area.width() - right - next_->width(), top);
  previous_->raise();
  next_->raise();
}

bool MediaShelf::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lineArea_) {
    switch (event->type()) {
      case QEvent::Resize:
        // The line area has no layout, so its children are placed by hand at each resize.
        placeArrows();
        break;
      case QEvent::Enter:
        setHovering(true);
        break;
      case QEvent::Leave:
        // Qt sends no Leave when the pointer moves onto a child, so the arrows stay while it is
        // over a tile or an arrow.
        setHovering(false);
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace cdl
