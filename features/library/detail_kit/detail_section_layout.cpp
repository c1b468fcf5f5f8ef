/*
 * Lays out a detail section: a header row that styles its own title, and a shelf that scrolls
 * sideways and makes its items on demand. The shelf's count, item width and gap are fixed at
 * construction, so the content has its full width, and the scroll range is right, before a single
 * item exists. Scroll bar changes, resizes and scrollToOffset lead to buildVisible, which fills
 * the empty slots of items_ near the viewport and leaves filled ones alone. Wheel input takes the
 * same path through scrollToOffset.
 */
#include "features/library/detail_kit/detail_section_layout.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>
#include <cmath>

#include "features/library/detail_kit/detail_colors.h"
#include "ui/theme/app_theme.h"
#include "ui/tokens/app_text_scale.h"

namespace cdl {

DetailTextStyle detailSectionTitle(const QWidget* context) {
  return {detailFont(context, 15, 600), DetailColors::of(context).text, 1.3};
}

// The result stays fractional: where the text scale leaves 13.5 as it is, two lines at 1.35 give
// 36.45. DetailShelf rounds the height it is given up to whole pixels.
qreal detailLines(int lines, qreal fontSize, qreal lineHeight) {
  return AppTextScale::scale(fontSize) * lineHeight * lines;
}

namespace {

// The header restyles its title from the theme it finds itself in, whenever that changes.
class DetailSectionHeader : public QWidget, public ThemeAware {
 public:
  explicit DetailSectionHeader(QWidget* title, QWidget* parent) : QWidget(parent), title_(title) {}
  void applyTheme(const AppTheme&) override { restyle(); }

 protected:
  bool event(QEvent* event) override {
    // Polish comes before the first show and ParentChange after a move to another parent; the
    // style is looked up again from the header's new context.
    if (event->type() == QEvent::Polish || event->type() == QEvent::ParentChange) restyle();
    return QWidget::event(event);
  }

 private:
  void restyle() {
    if (!title_) return;
    const DetailTextStyle style = detailSectionTitle(this);
    title_->setFont(style.font);
    QPalette palette = title_->palette();
    // QLabel draws with WindowText while text-editing widgets use Text, so both are set to suit a
    // caller's own title widget.
    palette.setColor(QPalette::WindowText, style.color);
    palette.setColor(QPalette::Text, style.color);
    title_->setPalette(palette);
  }

  QPointer<QWidget> title_;
};

}  // namespace

QWidget* detailHeaderTitle(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setObjectName(QStringLiteral("detail-section-title"));
  return label;
}

QWidget* detailHeader(QWidget* title, QList<QWidget*> trailing, QWidget* parent) {
  auto* header = new DetailSectionHeader(title, parent);
  header->setObjectName(QStringLiteral("detail-section-header"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(24, 0, 24, 16);
  row->setSpacing(0);
  if (title) {
    // The section title style is the title's default.
    row->addWidget(title, 1, Qt::AlignLeft | Qt::AlignVCenter);
  } else {
    row->addStretch(1);
  }
  for (QWidget* view : trailing) row->addWidget(view, 0, Qt::AlignVCenter);
  return header;
}

DetailShelf::DetailShelf(int count, ItemBuilder builder, qreal gap, qreal height, qreal itemWidth,
                         QWidget* parent)
    : QScrollArea(parent),
      count_(std::max(0, count)),
      builder_(std::move(builder)),
      gap_(gap),
      itemWidth_(itemWidth),
      items_(std::max(0, count), nullptr) {
  setObjectName(QStringLiteral("detail-shelf"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(false);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
  const int h = int(std::ceil(height));
  setFixedHeight(h);
  content_ = new QWidget;
  content_->setAutoFillBackground(false);
  // Three items of 100 with gap 10 need 48 + 300 + 20 = 368. The max keeps an empty shelf from
  // subtracting a gap.
  const qreal total = 2 * kInset + count_ * itemWidth_ + std::max(0, count_ - 1) * gap_;
  content_->resize(int(std::ceil(total)), h);
  setWidget(content_);
  connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    buildVisible();
    emit offsetChanged(value);
  });
}

DetailShelf* detailShelf(int count, DetailShelf::ItemBuilder builder, qreal gap, qreal height,
                         qreal itemWidth, QWidget* parent) {
  return new DetailShelf(count, std::move(builder), gap, height, itemWidth, parent);
}

QWidget* DetailShelf::item(int index) const {
  return index >= 0 && index < count_ ? items_[index] : nullptr;
}

int DetailShelf::builtCount() const {
  return int(std::count_if(items_.begin(), items_.end(), [](QWidget* w) { return w != nullptr; }));
}

int DetailShelf::itemOffset(int index) const {
  return int(std::round(kInset + index * (itemWidth_ + gap_)));
}

int DetailShelf::offset() const { return horizontalScrollBar()->value(); }
int DetailShelf::maximumOffset() const { return horizontalScrollBar()->maximum(); }

void DetailShelf::scrollToOffset(qreal offset) {
  QScrollBar* bar = horizontalScrollBar();
  // Clamping comes before the conversion to int, because infinity has no int value; NaN counts as
  // the start.
  const qreal clamped =
      std::clamp<qreal>(std::isnan(offset) ? 0 : offset, bar->minimum(), bar->maximum());
  bar->setValue(int(std::round(clamped)));
  // setValue emits nothing when the value is unchanged, so the build is also asked for here.
  buildVisible();
}

void DetailShelf::buildVisible() {
  if (count_ == 0 || !builder_) return;
  const int view = std::max(1, viewport()->width());
  // A screen's width ahead on each side, so that scrolling shows built items.
  const qreal from = offset() - view;
  const qreal to = offset() + 2.0 * view;
  const qreal stride = itemWidth_ + gap_;
  const int first = std::max(0, int(std::floor((from - kInset) / stride)));
  // With view 300, offset 0 and items of 100 with gap 10, from is -300 and to is 600: first is
  // floor(-324 / 110) = -3, raised to 0, and last is ceil(576 / 110) = 6.
  const int last = std::min(count_ - 1, int(std::ceil((to - kInset) / stride)));
  for (int i = first; i <= last; ++i) {
    if (items_[i]) continue;
    QWidget* made = builder_(i);
    // A null result leaves the slot empty, so the builder is asked again on a later pass.
    if (!made) continue;
    made->setParent(content_);
    made->setGeometry(QRect(itemOffset(i), 0, int(std::ceil(itemWidth_)), content_->height()));
    made->show();
    items_[i] = made;
  }
}

void DetailShelf::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  buildVisible();
}

void DetailShelf::wheelEvent(QWheelEvent* event) {
  const QPoint delta = event->angleDelta();
  const int step = std::abs(delta.x()) > std::abs(delta.y()) ? delta.x() : delta.y();
  // An ignored event goes on to the parent, so a page around a shelf with nothing to scroll can
  // still move.
  if (step == 0 || maximumOffset() == 0) {
    event->ignore();
    return;
  }
  scrollToOffset(offset() - step);
  event->accept();
}

}  // namespace cdl
