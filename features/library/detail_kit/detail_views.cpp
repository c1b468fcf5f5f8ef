/*
 * Paints the small parts of a detail page (chips, cards, badges and a three-line overview teaser)
 * and turns rating JSON into score text. The chip and the text badges measure with detailTextSize
 * in sizeHint and add the paddings that paintEvent takes off again, so a padding has to change in
 * both places. DetailCard paints only its background and leaves the outline to a raised child,
 * which reads the highlight state back from the card. OverviewTeaser sends height queries,
 * painting and shownLines through one layoutFor, so the three agree on where the text breaks.
 */
#include "features/library/detail_kit/detail_views.h"

#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <cmath>

namespace cdl {

namespace {

constexpr int kDetailViewAnimationMs = 150;

QSizeF detailTextSize(const QFont& font, const QString& text, qreal lineHeight) {
  const QFontMetricsF metrics(font);
  // Points become pixels at 96 per inch: 10.125 pt is 13.5 px, and at 1.35 the height is 18.225.
  // The font must be sized in points, since pointSizeF gives -1 for one sized in pixels.
  return {metrics.horizontalAdvance(text), font.pointSizeF() * 96.0 / 72.0 * lineHeight};
}

// Draws text centred in box on the font's own line.
void detailDrawCentred(QPainter& painter, const QRectF& box, const QFont& font, const QColor& color,
                       const QString& text) {
  painter.setFont(font);
  painter.setPen(color);
  painter.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, text);
}

template <typename J>
std::optional<QString> detailScoreOf(const J& rating) {
  // Only JSON numbers count, so a value held as a string gives no score. A missing or non-numeric
  // max leaves the scale at 10.
  if (!rating.is_object()) return std::nullopt;
  const auto value = rating.find("value");
  if (value == rating.end() || !value->is_number()) return std::nullopt;
  double v = value->template get<double>();
  double max = 10;
  const auto maxField = rating.find("max");
  if (maxField != rating.end() && maxField->is_number()) max = maxField->template get<double>();
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  // A scale of zero, negative or infinite size has no meaning; such a rating shows no score.
  if (!std::isfinite(max) || max <= 0) return std::nullopt;
  // A scale of 100 keeps its own form, rounded to a whole percent: 87.5 becomes 88%. Other scales
  // are brought to ten, so 4.2 of 5 becomes 8.4.
  if (max == 100) return QString::number(std::llround(v)) + QLatin1Char('%');
  if (max != 10) v = v / max * 10;
  // Dividing by a very small max can overflow to infinity, which has no digits to show.
  if (!std::isfinite(v)) return std::nullopt;
  // The nearest tenth of the exact stored value, a tie going up: compare 20v with 2n + 1
  // exactly (fma gives the rounding error of each product).
  const double tenfold = v * 10;
  double n = std::floor(tenfold);
  // The product can round up to a whole number that the exact value does not reach; the negative
  // error shows this, and n steps back to the true floor.
  if (tenfold == n && std::fma(v, 10, -tenfold) < 0) n -= 1;
  const double twenty = v * 20;
  const double error = std::fma(v, 20, -twenty);
  // 7.25 gives n = 72 and 145 - 145 = 0, a tie, so it shows 7.3. 8.35 is stored slightly below its
  // decimal value: the product rounds to 167, but the error is negative, so n stays 83 and it
  // shows 8.3.
  if ((twenty - (2 * n + 1)) + error >= 0) n += 1;
  const qint64 tenths = qint64(n);
  // Splitting whole tenths keeps the zero, so 80 reads 8.0.
  return QStringLiteral("%1.%2").arg(tenths / 10).arg(tenths % 10);
}

}  // namespace

std::optional<QString> detailScore(const OrderedJson& rating) { return detailScoreOf(rating); }
std::optional<QString> detailScore(const Json& rating) { return detailScoreOf(rating); }

DetailChip::DetailChip(QString label, Action action, bool selected, bool bold, QWidget* parent)
    : Pressable(std::move(action), parent),
      label_(std::move(label)),
      selected_(selected),
      bold_(bold) {
  setSemanticLabel(label_);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  fillAnimation_.setDuration(kDetailViewAnimationMs);
  connect(&fillAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    fill_ = v.value<QColor>();
    update();
  });
  // The first fill is set directly, so a new chip appears in its final colour without an
  // animation. It depends on selected_ being set already.
  fill_ = targetFill();
}

QColor DetailChip::targetFill() const {
  const DetailColors colors = DetailColors::of(this);
  return selected_ || active() ? colors.chipHover : colors.chip;
}

QColor DetailChip::labelColor() const {
  const DetailColors colors = DetailColors::of(this);
  return selected_ ? colors.text : colors.secondary;
}

QFont DetailChip::labelFont() const { return detailFont(this, 13.5, bold_ ? 600 : 500); }

void DetailChip::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  // Selection and the active state share one fill, so a selection change runs the same animation.
  activeStateChanged(active());
}

void DetailChip::activeStateChanged(bool) {
  fillAnimation_.stop();
  // Starting from the colour now on show lets a change in mid-animation turn round without a jump.
  fillAnimation_.setStartValue(fill_);
  fillAnimation_.setEndValue(targetFill());
  fillAnimation_.start();
  // The label colour is not animated; this repaint shows it at once.
  update();
}

QSize DetailChip::sizeHint() const {
  const QSizeF text = detailTextSize(labelFont(), label_, 1.35);
  // 32 and 10 are twice the 16 and 5 that paintEvent insets the label by. A text height of 18.225
  // gives 29, which the minimum raises to 30.
  return {std::max(56, int(std::ceil(text.width() + 32))),
          std::max(30, int(std::ceil(text.height() + 10)))};
}

void DetailChip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill_.isValid() ? fill_ : targetFill());
  painter.drawRoundedRect(QRectF(rect()), 9, 9);
  detailDrawCentred(painter, QRectF(rect()).adjusted(16, 5, -16, -5), labelFont(), labelColor(),
                    label_);
}

namespace {

// The border lies over the child, so it is painted by a child of the card raised above it.
class DetailCardBorder : public QWidget {
 public:
  explicit DetailCardBorder(DetailCard* card) : QWidget(card), card_(card) {
    // DetailCard::resizeEvent finds the border by this name, so the two strings must match.
    setObjectName(QStringLiteral("detail-card-border"));
    // The border covers the whole card, so without this it would take the clicks meant for the
    // child.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(card->rect());
    raise();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal w = card_->highlighted() ? 2.5 : 1;
    const QColor color =
        card_->highlighted() ? DetailColors::of(this).text : QColor(255, 255, 255, 0x1A);
    painter.setPen(QPen(color, w));
    painter.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so half its width is taken off the box and the radius. At 2.5
    // the inset is 1.25 and the radius 8.75, which puts the outer edge of the stroke back on the
    // card's radius of 10.
    painter.drawRoundedRect(QRectF(rect()).adjusted(w / 2, w / 2, -w / 2, -w / 2), 10 - w / 2,
                            10 - w / 2);
  }

 private:
  DetailCard* card_;
};

}  // namespace

DetailCard::DetailCard(qreal width, qreal aspectRatio, QWidget* child, bool highlighted,
                       QWidget* parent)
    : QWidget(parent),
      width_(width),
      aspect_(aspectRatio > 0 ? aspectRatio : 1),
      child_(child),
      highlighted_(highlighted) {
  // Whole pixels are rounded up: width 160 at ratio 1.5 is 106.67 high, so the widget gets 107.
  // cardRect keeps the exact size.
  setFixedSize(int(std::ceil(width_)), int(std::ceil(width_ / aspect_)));
  if (child_) {
    child_->setParent(this);
    child_->setGeometry(rect());
  }
  // Made after the child is in place, so that it starts on top; the card owns it as its parent.
  new DetailCardBorder(this);
}

void DetailCard::setHighlighted(bool highlighted) {
  if (highlighted == highlighted_) return;
  highlighted_ = highlighted;
  // The highlight shows only in the border, which is a direct child; the card's own background
  // does not depend on it.
  for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    child->update();
  }
}

QRectF DetailCard::cardRect() const { return QRectF(0, 0, width_, width_ / aspect_); }

QSize DetailCard::sizeHint() const { return size(); }

void DetailCard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Overlays that callers add (badges, progress) keep their places; the border stays on top.
  if (auto* border =
          findChild<QWidget*>(QStringLiteral("detail-card-border"), Qt::FindDirectChildrenOnly)) {
    border->setGeometry(rect());
    border->raise();
  }
  if (!child_) return;
  child_->setGeometry(rect());
  // The child is clipped to the rounded card.
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), 10, 10);
  // A mask has a fixed shape and does not follow the widget's size, so it is made anew on each
  // resize. It cuts at whole pixels, without antialiasing, and the smooth border is drawn over
  // that edge.
  child_->setMask(QRegion(shape.toFillPolygon().toPolygon()));
}

void DetailCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x26, 0x27, 0x2B));
  painter.drawRoundedRect(cardRect(), 10, 10);
}

ArtPlaceholder::ArtPlaceholder(QWidget* parent) : QWidget(parent) {}

void ArtPlaceholder::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(0x2A, 0x2B, 0x30));
  // The icon is 28 square, so starting 14 before the middle on both axes centres it.
  paintDetailIcon(painter, DetailIcon::Image,
                  QRectF(width() / 2.0 - 14, height() / 2.0 - 14, 28, 28),
                  DetailColors::of(this).muted);
}

WatchedBadge::WatchedBadge(QWidget* parent) : QWidget(parent) {
  setFixedSize(22, 22);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void WatchedBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 0, 0, 204));
  painter.drawEllipse(QRectF(rect()));
  // The circle is black in either theme, so the mark is white in either.
  paintDetailIcon(painter, DetailIcon::Check, QRectF(3.5, 3.5, 15, 15), Qt::white);
}

CertificationBadge::CertificationBadge(QString certification, QWidget* parent)
    : QWidget(parent), text_(std::move(certification)) {
  setAccessibleName(text_);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QFont CertificationBadge::font() const { return detailFont(this, 11.5, 800); }

QSize CertificationBadge::sizeHint() const {
  const QSizeF text = detailTextSize(font(), text_, 1.2);
  // 2.6 is the 1.3 outline on both sides; 10 and 2 are the clear space between outline and text.
  return {int(std::ceil(text.width() + 10 + 2.6)), int(std::ceil(text.height() + 2 + 2.6))};
}

void CertificationBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor color = DetailColors::of(this).text;
  painter.setPen(QPen(color, 1.3));
  painter.setBrush(Qt::NoBrush);
  // Half the pen width is taken off each side, so that the stroke is not cut at the widget's edge.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.65, 0.65, -0.65, -0.65), 3, 3);
  detailDrawCentred(painter, QRectF(rect()), font(), color, text_);
}

// Matching ignores case, and some sources have two accepted keys. An unlisted source keeps its
// name in capitals with invalid colours, which DetailRatingBadge takes as a sign to use the
// theme's chip and text colours.
RatingSourceStyle ratingSourceStyle(const QString& source) {
  const QString key = source.toLower();
  if (key == QLatin1String("imdb")) return {QStringLiteral("IMDb"), QColor(0xF5C518), Qt::black};
  if (key == QLatin1String("tmdb") || key == QLatin1String("themoviedb")) {
    return {QStringLiteral("TMDB"), QColor(0x01B4E4), QColor(0x0D253F)};
  }
  if (key == QLatin1String("douban")) {
    return {QStringLiteral("豆瓣"), QColor(0x00B51D), Qt::white};
  }
  if (key == QLatin1String("trakt")) return {QStringLiteral("trakt"), QColor(0xED1C24), Qt::white};
  if (key == QLatin1String("rottentomatoes") || key == QLatin1String("tomatometer")) {
    return {QStringLiteral("RT"), QColor(0xFA320A), Qt::white};
  }
  return {source.toUpper(), QColor(), QColor()};
}

DetailRatingBadge::DetailRatingBadge(QString source, QString score, QWidget* parent)
    : QWidget(parent), style_(ratingSourceStyle(source)), score_(std::move(score)) {
  setAccessibleName(style_.label + QLatin1Char(' ') + score_);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QFont DetailRatingBadge::labelFont() const { return detailFont(this, 11, 900); }
QFont DetailRatingBadge::scoreFont() const { return detailFont(this, 13.5, 500); }

QSize DetailRatingBadge::sizeHint() const {
  const QSizeF label = detailTextSize(labelFont(), style_.label, 1.25);
  const QSizeF score = detailTextSize(scoreFont(), score_, 1.35);
  // 8 is the padding inside the label box, 4 on each side, and 6 the gap before the score;
  // paintEvent places both with the same numbers.
  return {int(std::ceil(label.width() + 8 + 6 + score.width())),
          int(std::ceil(std::max(label.height() + 2, score.height())))};
}

void DetailRatingBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const DetailColors colors = DetailColors::of(this);
  const QSizeF label = detailTextSize(labelFont(), style_.label, 1.25);
  const QRectF box(0, (height() - label.height() - 2) / 2, label.width() + 8, label.height() + 2);
  painter.setPen(Qt::NoPen);
  painter.setBrush(style_.fill.isValid() ? style_.fill : colors.chip);
  painter.drawRoundedRect(box, 3, 3);
  detailDrawCentred(painter, box, labelFont(),
                    style_.labelColor.isValid() ? style_.labelColor : colors.text, style_.label);
  painter.setFont(scoreFont());
  painter.setPen(colors.body);
  painter.drawText(QRectF(box.right() + 6, 0, width() - box.right() - 6, height()),
                   Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, score_);
}

struct OverviewTeaser::Layout {
  // QTextLayout cannot be copied, so a shared pointer lets Layout be returned by value.
  std::shared_ptr<QTextLayout> text;
  bool cut = false;
  qreal height = 0;
  qreal ellipsisX = 0;
  qreal ellipsisY = 0;
};

OverviewTeaser::OverviewTeaser(QString title, QString overview, Action action, QWidget* parent)
    : Pressable(std::move(action), parent),
      title_(std::move(title)),
      overview_(std::move(overview)) {
  setAccessibleName(QStringLiteral("「") + title_ + QStringLiteral("」") + overview_);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // The height depends on where the text wraps, so the parent layout has to ask heightForWidth.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

OverviewTeaser::Layout OverviewTeaser::layoutFor(int width) const {
  Layout result;
  const QFont body = detailFont(this, 13.5, 500);
  QFont bold = body;
  bold.setWeight(QFont::Bold);
  const QString head = QStringLiteral("「") + title_ + QStringLiteral("」");
  // Plain text: the overview is laid out as characters, never as markup.
  result.text = std::make_shared<QTextLayout>(head + overview_, body);
  QTextCharFormat strong;
  strong.setFont(bold);
  // The bold range covers the title and both of its brackets; the overview after it keeps the body
  // font.
  result.text->setFormats({QTextLayout::FormatRange{0, int(head.size()), strong}});
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  result.text->setTextOption(option);
  const qreal lineHeight = body.pointSizeF() * 96.0 / 72.0 * 1.3;
  const qreal ellipsis = QFontMetricsF(body).horizontalAdvance(QStringLiteral("…"));
  result.text->beginLayout();
  qreal y = 0;
  for (int n = 0; n < 3; ++n) {
    QTextLine line = result.text->createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    // Lines sit on a fixed pitch, with the natural line centred in its slot. A mixed bold and
    // regular line therefore does not shift the ones below it.
    line.setPosition(QPointF(0, y + (lineHeight - line.height()) / 2));
    y += lineHeight;
    // Text left over after the third line means a cut. Setting a narrower width breaks that line
    // again: at width 300 with an ellipsis of 10 it wraps within 290, and the ellipsis goes where
    // the remaining text ends.
    if (n == 2 && line.textStart() + line.textLength() < result.text->text().size()) {
      line.setLineWidth(std::max<qreal>(1, width - ellipsis));
      result.cut = true;
      result.ellipsisX = line.naturalTextWidth();
      result.ellipsisY = line.y();
    }
  }
  result.text->endLayout();
  // Only lines that exist count. With a 13.5 px body the pitch is 17.55, so three lines give 52.65
  // and heightForWidth returns 53; empty space is not kept for a short overview.
  result.height = y;
  return result;
}

QStringList OverviewTeaser::shownLines() const {
  const Layout laid = layoutFor(std::max(width(), 1));
  QStringList lines;
  for (int i = 0; i < laid.text->lineCount(); ++i) {
    const QTextLine line = laid.text->lineAt(i);
    lines << laid.text->text().mid(line.textStart(), line.textLength());
  }
  // The ellipsis is not part of the laid-out text, so it is added here just as paintEvent draws it
  // separately.
  if (laid.cut && !lines.isEmpty()) lines.last() += QStringLiteral("…");
  return lines;
}

int OverviewTeaser::heightForWidth(int width) const {
  return int(std::ceil(layoutFor(std::max(width, 1)).height));
}

QSize OverviewTeaser::sizeHint() const { return {400, heightForWidth(400)}; }

// Zero width lets a layout narrow the teaser freely, while the height still holds the lines at the
// present width.
QSize OverviewTeaser::minimumSizeHint() const { return {0, heightForWidth(std::max(width(), 1))}; }

void OverviewTeaser::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const DetailColors colors = DetailColors::of(this);
  const QColor color = active() ? colors.text : colors.body;
  painter.setPen(color);
  const Layout laid = layoutFor(std::max(width(), 1));
  laid.text->draw(&painter, QPointF(0, 0));
  if (laid.cut) {
    painter.setFont(detailFont(this, 13.5, 500));
    const QTextLine last = laid.text->lineAt(laid.text->lineCount() - 1);
    // Drawing at a point takes the baseline, not the top, so the ascent is added to the line's y.
    painter.drawText(QPointF(laid.ellipsisX, last.y() + last.ascent()), QStringLiteral("…"));
  }
}

}  // namespace cdl
