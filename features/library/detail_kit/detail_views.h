#pragma once

#include <QLabel>
#include <QVariantAnimation>
#include <optional>

#include "core/util/json.h"
#include "features/library/detail_kit/detail_colors.h"
#include "features/library/detail_kit/pressable.h"

namespace cdl {

// A rounded label chip: `chipHover` when selected or active, `chip` otherwise; the label in
// `text` when selected, `secondary` otherwise; weight 600 when bold. The label is its accessible
// name. Its fill animates over 150 ms.
class DetailChip : public Pressable {
  Q_OBJECT
 public:
  DetailChip(QString label, Action action = {}, bool selected = false, bool bold = false,
             QWidget* parent = nullptr);
  const QString& label() const { return label_; }
  bool selected() const { return selected_; }
  void setSelected(bool selected);
  QColor fill() const { return fill_; }
  QColor labelColor() const;
  QFont labelFont() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void activeStateChanged(bool active) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor targetFill() const;

  QString label_;
  bool selected_;
  bool bold_;
  QVariantAnimation fillAnimation_;
  QColor fill_;
};

// A picture card of a fixed width and aspect ratio (width over height): the child clipped to
// corners of 10 on a dark fill, a drop shadow, and a border that thickens to 2.5 in `text`
// while highlighted.
class DetailCard : public QWidget {
  Q_OBJECT
 public:
  // `child` is owned and fills the card.
  DetailCard(qreal width, qreal aspectRatio, QWidget* child, bool highlighted = false,
             QWidget* parent = nullptr);
  void setHighlighted(bool highlighted);
  bool highlighted() const { return highlighted_; }
  QWidget* child() const { return child_; }
  // The card's own box inside the widget (the widget keeps room for the shadow below it).
  QRectF cardRect() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  qreal width_;
  qreal aspect_;
  QWidget* child_;
  bool highlighted_;
};

// #FF2A2B30 with a centred picture icon of 28 in `muted`: artwork that is missing.
class ArtPlaceholder : public QWidget {
  Q_OBJECT
 public:
  explicit ArtPlaceholder(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A 22 px black circle at 0.8 with a white check mark: watched.
class WatchedBadge : public QWidget {
  Q_OBJECT
 public:
  explicit WatchedBadge(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {22, 22}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The certification ("PG-13", "R") in a thin outline.
class CertificationBadge : public QWidget {
  Q_OBJECT
 public:
  explicit CertificationBadge(QString certification, QWidget* parent = nullptr);
  const QString& certification() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont font() const;
  QString text_;
};

// How a rating source is labelled: the known sources by their marks and colours, any other by
// its name in upper case on the chip colour (invalid colours: the `chip` and `text` roles).
struct RatingSourceStyle {
  QString label;
  QColor fill;
  QColor labelColor;
};
RatingSourceStyle ratingSourceStyle(const QString& source);

// A rating source's label box followed by the score text.
class DetailRatingBadge : public QWidget {
  Q_OBJECT
 public:
  DetailRatingBadge(QString source, QString score, QWidget* parent = nullptr);
  const RatingSourceStyle& style() const { return style_; }
  const QString& score() const { return score_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont labelFont() const;
  QFont scoreFont() const;
  RatingSourceStyle style_;
  QString score_;
};

// A rating ({value, max}, max 10 when absent) as shown: "87%" on a scale of 100, else the score
// out of ten with one decimal ("7.8"); none for anything that is not a map with a positive
// numeric value.
std::optional<QString> detailScore(const OrderedJson& rating);
std::optional<QString> detailScore(const Json& rating);

// The overview teaser: "「title」" in bold followed by the overview, three lines at most with an
// ellipsis, `text` while active and `body` otherwise. Plain text only.
class OverviewTeaser : public Pressable {
  Q_OBJECT
 public:
  OverviewTeaser(QString title, QString overview, Action action, QWidget* parent = nullptr);
  const QString& title() const { return title_; }
  const QString& overview() const { return overview_; }
  // The lines as laid out at the current width (tests).
  QStringList shownLines() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Layout;
  Layout layoutFor(int width) const;

  QString title_;
  QString overview_;
};

}  // namespace cdl
