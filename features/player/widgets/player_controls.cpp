/*
 * Builds and paints a set of Qt controls: a framed panel, a chip, a menu row, pills, an icon
 * button, a message overlay, a heading, tabs and a hover-swapped container. A control that takes a
 * spec stores it in spec_ first, then derives its properties or child buttons from it, and its
 * painting and click handlers read that stored copy. A click only runs the caller's callback; a
 * new selection appears once the caller passes a new spec. The panel and the hover container
 * instead hold one child widget, handing the old one to retireWidget before the new one joins the
 * layout.
 */
#include "features/player/widgets/player_controls.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/components/app_icons.h"
#include "ui/theme/app_theme.h"

namespace cdl::player {

namespace {

constexpr int kPlayerLongPressMs = 500;

// The enum value is itself the code point. Going through UCS-4 keeps values above U+FFFF intact,
// since QString then stores them as a surrogate pair.
QString glyphText(PlayerGlyph glyph) {
  const char32_t code = char32_t(glyph);
  return QString::fromUcs4(&code, 1);
}

void drawGlyph(QPainter& painter, PlayerGlyph glyph, const QRectF& box, const QColor& color) {
  paintIconGlyph(painter, char32_t(glyph), box, color);
}

QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(alpha);
  return color;
}

// A label that shows one glyph of the icon font.
QLabel* glyphLabel(PlayerGlyph glyph, int size, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(glyphText(glyph), parent);
  label->setFont(PlayerStyle::iconFont(size));
  label->setFixedSize(size, size);
  label->setAlignment(Qt::AlignCenter);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  // Clicks on the glyph go to the widget beneath it, so a label laid over something clickable does
  // not block it.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  label->setAccessibleName(QString());
  return label;
}

// Starts from the widget's current palette so that its other roles survive. Both roles are set
// because QLabel draws with WindowText while text-entry and item widgets use Text.
void setTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  widget->setPalette(palette);
}

// Buttons whose checked state shows selection only: a tap never toggles it.
class PlayerSelectableButton : public QAbstractButton {
 public:
  using QAbstractButton::QAbstractButton;

 protected:
  // QAbstractButton calls this on a click, before it emits clicked, and its default version flips
  // a checkable button. With an empty body the signal still fires, but the checked state moves
  // only through setChecked.
  void nextCheckState() override {}
};

// One pill of a choice wrap.
class PlayerChoicePill : public PlayerSelectableButton {
 public:
  PlayerChoicePill(const QString& text, bool selected, QWidget* parent)
      : PlayerSelectableButton(parent) {
    setPlayerAccessibleRole(this, QAccessible::Button);
    setText(text);
    setCheckable(true);
    setChecked(selected);
    setAccessibleName(text);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
  }
  QSize sizeHint() const override {
    QFontMetricsF metrics(pillFont());
    // Rounding up keeps the last letter from being cut, and 24 leaves 12 pixels on each side: text
    // 40.3 wide gives 41 + 24 = 65. The font is heavier when checked, so a selected pill can ask
    // for more width than the same text unselected.
    return QSize(int(std::ceil(metrics.horizontalAdvance(text()))) + 24, 28);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const AppTheme& theme = PlayerStyle::theme(this);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? PlayerStyle::accent(this)
                                 : QColor(255, 255, 255, underMouse() ? 36 : 20));
    // Half the height as radius makes the ends full half circles: a 28 pixel pill has a 27 pixel
    // box and a radius of 13.5.
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.setFont(pillFont());
    painter.setPen(isChecked() ? theme.colors.primaryForeground : PlayerStyle::text());
    painter.drawText(box, Qt::AlignCenter, text());
  }

 private:
  QFont pillFont() const {
    return PlayerStyle::font(this, 12.5, isChecked() ? QFont::DemiBold : QFont::Normal, true);
  }
};

// One segment of the segmented tabs.
class PlayerTabSegment : public PlayerSelectableButton {
 public:
  PlayerTabSegment(const QString& text, bool selected, bool modified, const QString& key,
                   QWidget* parent)
      : PlayerSelectableButton(parent) {
    setPlayerAccessibleRole(this, QAccessible::PageTab);
    setText(text);
    setCheckable(true);
    setChecked(selected);
    setAccessibleName(text);
    setObjectName(QStringLiteral("tab-") + key);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setMinimumHeight(28);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // dot_ stays null for an unmodified segment, and the size and paint code use that as the test
    // for whether to reserve room for the dot. The child itself draws nothing and lets clicks
    // through; paintEvent draws the circle at its geometry.
    if (modified) {
      dot_ = new QWidget(this);
      dot_->setObjectName(QStringLiteral("tab-modified-") + key);
      dot_->setFixedSize(5, 5);
      dot_->setAttribute(Qt::WA_TransparentForMouseEvents);
      dot_->setAccessibleName(text);
    }
  }
  QSize sizeHint() const override {
    QFontMetricsF metrics(segmentFont());
    // The extra 9 is the 4 pixel gap plus the 5 pixel dot, the same amounts paintEvent uses. Text
    // 50 wide gives 74 without a dot and 83 with one.
    return QSize(int(std::ceil(metrics.horizontalAdvance(text()))) + 24 + (dot_ ? 9 : 0), 28);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    if (isChecked()) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(QColor(255, 255, 255, 38));
      painter.drawRoundedRect(box, 6, 6);
    }
    const QFont font = segmentFont();
    QFontMetricsF metrics(font);
    const QString shown = metrics.elidedText(text(), Qt::ElideRight, box.width() - (dot_ ? 16 : 8));
    const double textWidth = metrics.horizontalAdvance(shown);
    const double total = textWidth + (dot_ ? 9 : 0);
    // Text and dot are centred as one unit. With the centre at x = 40 and text 30 wide, total is
    // 39, so the text starts at 20.5 and the dot lands at int(54.5) = 54.
    const double left = box.center().x() - total / 2;
    painter.setFont(font);
    painter.setPen(isChecked() ? PlayerStyle::text() : PlayerStyle::mutedText());
    // The added pixel absorbs rounding in the measured width, so the text is not clipped at its
    // right edge.
    painter.drawText(QRectF(left, box.top(), textWidth + 1, box.height()), Qt::AlignVCenter, shown);
    if (dot_) {
      dot_->move(int(left + textWidth + 4), int(box.center().y() - 2.5));
      painter.setPen(Qt::NoPen);
      painter.setBrush(PlayerStyle::accent(this));
      // Drawing from the child's geometry, after the move, keeps the visible dot and the child
      // widget at the same place.
      painter.drawEllipse(QRectF(dot_->geometry()));
    }
  }

 private:
  QFont segmentFont() const {
    return PlayerStyle::font(this, 12.5, isChecked() ? QFont::DemiBold : QFont::Normal);
  }
  QWidget* dot_ = nullptr;
};

}  // namespace

// ---- PlayerGlass --------------------------------------------------------------------------

PlayerGlass::PlayerGlass(QWidget* child, QMargins padding, int radius, std::optional<int> width,
                         QWidget* parent)
    : QFrame(parent), radius_(radius) {
  setObjectName(QStringLiteral("player-glass"));
  setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(padding);
  layout->setSpacing(0);
  // Without a width the panel stays free to follow its content, which PlayerOsd relies on when it
  // calls adjustSize.
  if (width) setFixedWidth(*width);
  setFont(PlayerStyle::font(this, 13));
  setTextColor(this, PlayerStyle::text());
  setPlayerAccessibleRole(this, QAccessible::Pane);
  // Must follow the creation of the layout, because setChild adds the widget to layout().
  setChild(child);
}

// Replaces the panel's content; null leaves the panel empty. The layout makes the new child a
// child of this panel. The early return matters: without it, passing the current child again would
// retire the very widget that is then put back.
void PlayerGlass::setChild(QWidget* child) {
  if (child_ == child) return;
  if (child_) retireWidget(child_);
  child_ = child;
  if (child) layout()->addWidget(child);
}

void PlayerGlass::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The bottom inset is one pixel larger than the others to leave room for the shadow, which
  // reaches at most 1.5 pixels lower than the box.
  const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -2);
  // A soft shadow under the panel, inside its own bounds.
  for (int i = 3; i >= 1; --i) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 24 * i));
    // The passes go from dark and near to faint and far: i = 3 has alpha 72 and offset 0.5, i = 2
    // has 48 and 1.0, i = 1 has 24 and 1.5. They overlap, so the shadow is densest next to the
    // panel.
    painter.drawRoundedRect(box.translated(0, 1.0 * (4 - i) / 2), radius_, radius_);
  }
  painter.setBrush(PlayerStyle::glassFill());
  painter.setPen(QPen(PlayerStyle::glassBorder(), 1));
  painter.drawRoundedRect(box, radius_, radius_);
}

// ---- PlayerChip ---------------------------------------------------------------------------

PlayerChip::PlayerChip(PlayerChipSpec spec, QWidget* parent)
    : QAbstractButton(parent), longPress_(new QTimer(this)) {
  setObjectName(QStringLiteral("player-chip"));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setFixedHeight(26);
  longPress_->setSingleShot(true);
  longPress_->setInterval(kPlayerLongPressMs);
  // Runs while the button is still held. The flag tells mouseReleaseEvent to swallow the coming
  // release, and it is set even without an onSecondary, so a hold past the interval ends without a
  // tap either way.
  connect(longPress_, &QTimer::timeout, this, [this] {
    longPressed_ = true;
    setDown(false);
    if (spec_.onSecondary) spec_.onSecondary();
  });
  // The handler looks up spec_ at click time, so a later setSpec takes effect without
  // reconnecting.
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (spec_.onTap) spec_.onTap();
  });
  setSpec(std::move(spec));
}

void PlayerChip::setSpec(PlayerChipSpec spec) {
  spec_ = std::move(spec);
  applySpec();
}

void PlayerChip::applySpec() {
  setText(spec_.label);
  setToolTip(spec_.tooltip);
  setAccessibleName(spec_.tooltip.isEmpty() ? spec_.label : spec_.tooltip);
  // sizeHint measures spec_.label, so spec_ must already hold the new spec here. The chip is fixed
  // in width and changes size with its label.
  setFixedWidth(sizeHint().width());
  update();
}

QSize PlayerChip::sizeHint() const {
  QFontMetricsF metrics(PlayerStyle::font(this, 12, QFont::Normal, true));
  // Left margin 10, icon 14, gap 6, text, right margin 10. The first three add up to the x = 30
  // where paintEvent starts the text. A label 50.2 wide gives 10 + 14 + 6 + 51 + 10 = 91, and the
  // text box there is 91 - 38 = 53.
  return QSize(10 + 14 + 6 + int(std::ceil(metrics.horizontalAdvance(spec_.label))) + 10, 26);
}

void PlayerChip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(PlayerStyle::glassBorder(), 1));
  painter.setBrush(underMouse() || isDown() ? QColor(40, 40, 46, 235) : PlayerStyle::glassFill());
  painter.drawRoundedRect(box, 13, 13);
  drawGlyph(painter, spec_.icon, QRectF(10, (height() - 14) / 2.0, 14, 14),
            PlayerStyle::accent(this));
  painter.setFont(PlayerStyle::font(this, 12, QFont::Normal, true));
  painter.setPen(PlayerStyle::text());
  painter.drawText(QRectF(30, 0, width() - 38, height()), Qt::AlignVCenter | Qt::AlignLeft,
                   spec_.label);
}

// A right press runs the secondary action at once and returns before the base class sees it, so
// the button does not go down and no click follows. A left press starts the hold timer and then
// takes the normal button path.
void PlayerChip::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) {
    event->accept();
    if (spec_.onSecondary) spec_.onSecondary();
    return;
  }
  // Clears a flag left from an earlier press, which would otherwise swallow this press's release
  // and lose the tap.
  longPressed_ = false;
  if (event->button() == Qt::LeftButton) longPress_->start();
  QAbstractButton::mousePressEvent(event);
}

void PlayerChip::mouseReleaseEvent(QMouseEvent* event) {
  // Stopping first means a release before the interval cannot be followed by a late long press.
  longPress_->stop();
  if (longPressed_) {
    // The long press already ran the secondary action; no tap follows it.
    longPressed_ = false;
    // QAbstractButton can put the button down again when the mouse moves during a press, so the
    // release lifts it once more. Skipping the base handler is what keeps clicked from being
    // emitted.
    setDown(false);
    event->accept();
    return;
  }
  QAbstractButton::mouseReleaseEvent(event);
}

// ---- PlayerMenuRow ------------------------------------------------------------------------

PlayerMenuRow::PlayerMenuRow(PlayerMenuRowSpec spec, QWidget* parent) : QAbstractButton(parent) {
  setPlayerAccessibleRole(this, QAccessible::Button);
  setObjectName(QStringLiteral("player-menu-row"));
  setCheckable(true);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The row is checkable with the default toggling, so its checked state has already flipped when
  // clicked arrives. The final setChecked reads spec_ after the callback and undoes that flip.
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (spec_.enabled && spec_.onTap) spec_.onTap();
    // The selection is the caller's to change.
    setChecked(spec_.selected);
  });
  setSpec(std::move(spec));
}

void PlayerMenuRow::setSpec(PlayerMenuRowSpec spec) {
  spec_ = std::move(spec);
  applySpec();
}

void PlayerMenuRow::applySpec() {
  setText(spec_.label);
  setChecked(spec_.selected);
  setEnabled(spec_.enabled);
  setAccessibleName(spec_.label);
  setAccessibleDescription(spec_.detail);
  setCursor(spec_.enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // The height depends on whether there is a detail line, so it is fixed again for each spec,
  // after spec_ has been assigned.
  setFixedHeight(sizeHint().height());
  updateGeometry();
  update();
}

QSize PlayerMenuRow::sizeHint() const {
  const int textHeight = spec_.detail.isEmpty() ? 18 : 18 + 2 + 15;
  // The text block is 18 for the label alone, or 18 + 2 + 15 = 35 with a detail line, plus 16 of
  // padding: 34 or 51. A larger minHeight wins, so with minHeight 40 the results are 40 and 51.
  return QSize(240, std::max(spec_.minHeight, textHeight + 16));
}

// Lets a layout squeeze the row to half its preferred width; paintEvent shortens the texts with an
// ellipsis to fit.
QSize PlayerMenuRow::minimumSizeHint() const { return QSize(120, sizeHint().height()); }

void PlayerMenuRow::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void PlayerMenuRow::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void PlayerMenuRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(2, 1, -2, -1);
  QColor fill = Qt::transparent;
  if (spec_.selected) fill = withAlpha(PlayerStyle::accent(this), 0.16);
  painter.setPen(Qt::NoPen);
  if (fill.alpha() > 0) {
    painter.setBrush(fill);
    painter.drawRoundedRect(box, 8, 8);
  }
  // Painted over the selection tint, not instead of it, so a selected row still shows hover.
  if (hovered_) {
    painter.setBrush(QColor(255, 255, 255, 18));
    painter.drawRoundedRect(box, 8, 8);
  }
  // left and right close in on the free space as each part is drawn, so the order of the blocks
  // below sets the order on screen. In a 240 wide row they start at 12 and 228; an icon moves left
  // to 39, a submenu arrow moves right to 208 and a check mark to 186. The label gets what
  // remains.
  double left = box.left() + 10;
  double right = box.right() - 10;
  if (spec_.icon) {
    drawGlyph(painter, *spec_.icon, QRectF(left, box.center().y() - 8.5, 17, 17),
              PlayerStyle::mutedText());
    left += 17 + 10;
  }
  if (spec_.submenu) {
    drawGlyph(painter, PlayerGlyph::chevronRight, QRectF(right - 14, box.center().y() - 7, 14, 14),
              PlayerStyle::mutedText());
    right -= 14 + 6;
  }
  if (spec_.selected) {
    drawGlyph(painter, PlayerGlyph::check, QRectF(right - 16, box.center().y() - 8, 16, 16),
              PlayerStyle::accent(this));
    right -= 16 + 6;
  }
  if (!spec_.value.isEmpty()) {
    const QFont valueFont = PlayerStyle::font(this, 12, QFont::Normal, true);
    QFontMetricsF metrics(valueFont);
    // The value may take at most half of the remaining space, so a long one cannot push out the
    // label. Between 39 and 186 that cap is 73.5, and the label then ends at 186 - 73.5 - 8 =
    // 104.5.
    const double width = std::min(metrics.horizontalAdvance(spec_.value) + 1, (right - left) / 2);
    painter.setFont(valueFont);
    painter.setPen(PlayerStyle::mutedText());
    painter.drawText(QRectF(right - width, box.top(), width, box.height()),
                     Qt::AlignVCenter | Qt::AlignRight,
                     metrics.elidedText(spec_.value, Qt::ElideRight, width));
    right -= width + 8;
  }
  const QFont labelFont = PlayerStyle::font(this, 13.5);
  QFontMetricsF labelMetrics(labelFont);
  const QString label = labelMetrics.elidedText(spec_.label, Qt::ElideRight, right - left);
  painter.setFont(labelFont);
  painter.setPen(spec_.enabled ? PlayerStyle::text() : PlayerStyle::mutedText());
  if (spec_.detail.isEmpty()) {
    painter.drawText(QRectF(left, box.top(), right - left, box.height()),
                     Qt::AlignVCenter | Qt::AlignLeft, label);
    return;
  }
  // Centres the two lines as one 35 pixel block. In a 51 pixel row the centre is 25.5, so the
  // label starts at 8 and the detail at 28, which is 18 + 2 lower.
  const double top = box.center().y() - (18 + 2 + 15) / 2.0;
  painter.drawText(QRectF(left, top, right - left, 18), Qt::AlignVCenter | Qt::AlignLeft, label);
  const QFont detailFont = PlayerStyle::font(this, 11.5);
  painter.setFont(detailFont);
  painter.setPen(PlayerStyle::mutedText());
  painter.drawText(
      QRectF(left, top + 20, right - left, 15), Qt::AlignVCenter | Qt::AlignLeft,
      QFontMetricsF(detailFont).elidedText(spec_.detail, Qt::ElideRight, right - left));
}

// ---- PlayerChoiceWrap ---------------------------------------------------------------------

PlayerChoiceWrap::PlayerChoiceWrap(PlayerChoiceWrapSpec spec, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("player-choice-wrap"));
  setPlayerAccessibleRole(this, QAccessible::Grouping);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  setSpec(std::move(spec));
}

void PlayerChoiceWrap::setSpec(PlayerChoiceWrapSpec spec) {
  spec_ = std::move(spec);
  // A pill's own click can lead here through onSelected. deleteLater postpones destruction to the
  // event loop, so the button that is still emitting is not destroyed under its own signal.
  for (QAbstractButton* pill : pills_) pill->deleteLater();
  pills_.clear();
  int index = 0;
  for (const QVariant& value : spec_.values) {
    const QString text = spec_.label ? spec_.label(value) : value.toString();
    auto* pill =
        new PlayerChoicePill(text, spec_.current.isValid() && value == spec_.current, this);
    pill->setObjectName(QStringLiteral("choice-%1").arg(index++));
    // The lambda keeps its own copy of the value, so it does not depend on the loop variable or on
    // the position in spec_.values.
    connect(pill, &QAbstractButton::clicked, this, [this, value] {
      if (spec_.onSelected) spec_.onSelected(value);
    });
    // A child created after its parent is visible stays hidden until shown, and no QLayout does it
    // here.
    pill->show();
    pills_ << pill;
  }
  // The pills are placed by hand, and resizeEvent comes only when the size changes, so new pills
  // must be positioned now.
  layoutPills(width(), true);
  updateGeometry();
}

// Flows the pills left to right in rows and returns the total height, or 0 without pills. With
// apply false it only measures. At width 100, pills 60, 50 and 28 wide and 28 high go like this:
// the second would end at 66 + 50 = 116, so it wraps to y = 34; the third fits beside it at x =
// 56; the result is 34 + 28 = 62.
int PlayerChoiceWrap::layoutPills(int width, bool apply) const {
  constexpr int gap = 6;
  int x = 0;
  int y = 0;
  int rowHeight = 0;
  for (QAbstractButton* pill : pills_) {
    const QSize size = pill->sizeHint();
    // The x > 0 test keeps a pill wider than the whole area at the start of its row; without it,
    // such a pill would first leave an empty row.
    if (x > 0 && x + size.width() > width) {
      x = 0;
      y += rowHeight + gap;
      rowHeight = 0;
    }
    if (apply) pill->setGeometry(x, y, size.width(), size.height());
    x += size.width() + gap;
    rowHeight = std::max(rowHeight, size.height());
  }
  return pills_.isEmpty() ? 0 : y + rowHeight;
}

int PlayerChoiceWrap::heightForWidth(int width) const { return layoutPills(width, false); }

QSize PlayerChoiceWrap::sizeHint() const {
  // The floor of 240 keeps a widget that is still very narrow from reporting a tall stack of
  // one-pill rows.
  const int w = std::max(width(), 240);
  return QSize(w, layoutPills(w, false));
}

void PlayerChoiceWrap::resizeEvent(QResizeEvent*) { layoutPills(width(), true); }

// ---- PlayerIconButton ---------------------------------------------------------------------

PlayerIconButton::PlayerIconButton(PlayerIconButtonSpec spec, QWidget* parent)
    : QAbstractButton(parent) {
  setObjectName(QStringLiteral("player-icon-button"));
  setFocusPolicy(Qt::TabFocus);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (spec_.onPressed) spec_.onPressed();
  });
  setSpec(std::move(spec));
}

void PlayerIconButton::setSpec(PlayerIconButtonSpec spec) {
  spec_ = std::move(spec);
  applySpec();
}

void PlayerIconButton::applySpec() {
  setFixedSize(spec_.size, spec_.size);
  setToolTip(spec_.label);
  setAccessibleName(spec_.label);
  // Having a callback is what enables the button; a spec without onPressed gives a disabled one
  // with a plain arrow cursor and a faded icon.
  setEnabled(bool(spec_.onPressed));
  setCursor(spec_.onPressed ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

QSize PlayerIconButton::sizeHint() const { return QSize(spec_.size, spec_.size); }

QColor PlayerIconButton::iconColor() const {
  return spec_.active ? PlayerStyle::accent(this) : PlayerStyle::text();
}

void PlayerIconButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void PlayerIconButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void PlayerIconButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Keyboard focus shows the same circle as hover, so the button reached with Tab is visible.
  // Pressing makes it brighter, and a disabled button gets none.
  if (isEnabled() && (hovered_ || isDown() || hasFocus())) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, isDown() ? 40 : 22));
    painter.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
  }
  QColor color = iconColor();
  if (!isEnabled()) color = withAlpha(color, 0.38);
  const double s = spec_.iconSize;
  const QRectF iconBox((width() - s) / 2, (height() - s) / 2, s, s);
  drawGlyph(painter, spec_.icon, iconBox, color);
  if (!spec_.badge.isEmpty()) {
    QFont font = PlayerStyle::font(this, spec_.iconSize * 0.4, QFont::Bold);
    painter.setFont(font);
    painter.setPen(color);
    // The badge is centred on the icon, then lowered by 8 percent of its size. For iconSize 24
    // that is 1.92 pixels, with a font size of 9.6.
    painter.drawText(iconBox.translated(0, s * 0.08), Qt::AlignCenter, spec_.badge);
  }
}

// ---- PlayerOsd ----------------------------------------------------------------------------

PlayerOsd::PlayerOsd(PlayerGlyph icon, const QString& text, const QString& detail, QWidget* parent)
    : PlayerGlass(nullptr, QMargins(16, 10, 16, 10), 12, std::nullopt, parent) {
  setObjectName(QStringLiteral("player-osd"));
  // Mouse events pass through the message to whatever lies under it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setPlayerAccessibleRole(this, QAccessible::StaticText);
  setMessage(icon, text, detail);
}

// Builds a fresh content widget for each message instead of editing the old labels, so the detail
// line exists only when there is detail text.
void PlayerOsd::setMessage(PlayerGlyph icon, const QString& text, const QString& detail) {
  icon_ = icon;
  text_ = text;
  detail_ = detail;
  auto* content = new QWidget;
  content->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addWidget(glyphLabel(icon, 18, PlayerStyle::text(), content), 0, Qt::AlignVCenter);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(2);
  auto* main = new QLabel(text, content);
  main->setObjectName(QStringLiteral("player-osd-text"));
  main->setFont(PlayerStyle::font(this, 15, QFont::DemiBold, true));
  setTextColor(main, PlayerStyle::text());
  lines->addWidget(main);
  if (!detail.isEmpty()) {
    auto* second = new QLabel(detail, content);
    second->setObjectName(QStringLiteral("player-osd-detail"));
    second->setFont(PlayerStyle::font(this, 12.5, QFont::Normal, true));
    setTextColor(second, PlayerStyle::mutedText());
    lines->addWidget(second);
  }
  row->addLayout(lines);
  // content has had no parent until now; the panel's layout adopts it, and the previous content
  // goes to retireWidget.
  setChild(content);
  setAccessibleName(detail.isEmpty() ? text : text + QLatin1Char(' ') + detail);
  // Must come after setChild, so that the size is taken from the new content; the panel grows or
  // shrinks with each message.
  adjustSize();
}

// ---- PlayerSectionLabel -------------------------------------------------------------------

PlayerSectionLabel::PlayerSectionLabel(const QString& label, QWidget* trailing, QWidget* parent)
    : QWidget(parent), label_(label), trailing_(trailing) {
  setPlayerAccessibleRole(this, QAccessible::Heading);
  setObjectName(QStringLiteral("player-section-label"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 6, 4, 4);
  auto* text = new QLabel(label, this);
  text->setFont(PlayerStyle::font(this, 11.5));
  setTextColor(text, PlayerStyle::mutedText());
  // The stretch gives the text all spare width, which pushes the trailing widget to the right
  // edge.
  row->addWidget(text, 1);
  if (trailing) row->addWidget(trailing);
  setAccessibleName(label);
}

// ---- SegmentedTabs ------------------------------------------------------------------------

SegmentedTabs::SegmentedTabs(SegmentedTabsSpec spec, std::function<QString(const QVariant&)> keyOf,
                             QWidget* parent)
    : QWidget(parent), keyOf_(std::move(keyOf)) {
  setObjectName(QStringLiteral("player-segmented-tabs"));
  setPlayerAccessibleRole(this, QAccessible::PageTabList);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(2, 2, 2, 2);
  row->setSpacing(2);
  setSpec(std::move(spec));
}

void SegmentedTabs::setSpec(SegmentedTabsSpec spec) {
  spec_ = std::move(spec);
  rebuild();
}

void SegmentedTabs::rebuild() {
  for (QAbstractButton* segment : segments_) {
    // deleteLater leaves the old segment alive until the event loop runs. Taking it out of the
    // layout first keeps old and new segments from sharing the row meanwhile.
    layout()->removeWidget(segment);
    segment->deleteLater();
  }
  segments_.clear();
  for (const QVariant& value : spec_.values) {
    const QString text = spec_.label ? spec_.label(value) : value.toString();
    // The key goes only into the object names of the segment and its dot; the value's own text is
    // used when no keyOf_ is given.
    const QString key = keyOf_ ? keyOf_(value) : value.toString();
    const bool modified = spec_.modified && spec_.modified(value);
    auto* segment = new PlayerTabSegment(text, value == spec_.value, modified, key, this);
    connect(segment, &QAbstractButton::clicked, this, [this, value] {
      // Also fires for the segment that is already selected. The highlight stays where it is until
      // setSpec brings a new value.
      if (spec_.onChanged) spec_.onChanged(value);
    });
    layout()->addWidget(segment);
    segments_ << segment;
  }
  update();
}

// 32 is the 28 pixel minimum height of a segment plus the 2 pixel margins above and below.
QSize SegmentedTabs::sizeHint() const { return QSize(QWidget::sizeHint().width(), 32); }

void SegmentedTabs::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(255, 255, 255, 14));
  painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

// ---- HoverExpand --------------------------------------------------------------------------

HoverExpand::HoverExpand(std::function<QWidget*(bool)> builder, QWidget* parent)
    : QWidget(parent), builder_(std::move(builder)) {
  setObjectName(QStringLiteral("player-hover-expand"));
  setPlayerAccessibleRole(this, QAccessible::Grouping);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Builds the first content straight away, which needs the layout created just before.
  rebuild();
}

void HoverExpand::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  if (hovered_) return;
  hovered_ = true;
  rebuild();
}

void HoverExpand::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  if (!hovered_) return;
  hovered_ = false;
  rebuild();
}

// Asks the builder for the widget that fits the hover state. If it returns the one already shown,
// nothing is touched, so a builder may reuse a widget; a different one replaces it, and null, or
// no builder at all, leaves the area empty.
void HoverExpand::rebuild() {
  QWidget* next = builder_ ? builder_(hovered_) : nullptr;
  if (next == content_) return;
  if (content_) retireWidget(content_);
  content_ = next;
  if (next) layout()->addWidget(next);
}

}  // namespace cdl::player
