#pragma once

#include <QColor>
#include <QLayout>
#include <QList>
#include <QWidget>

class QScrollArea;

namespace cdl {

// A shelf shows what lies behind it: QScrollArea::setWidget turns its content's background on.
void detailSectionClearShelf(QScrollArea* shelf);

// A section title in the section title style (15, weight 600, line height 1.3, `text`), drawn
// in the colours of wherever it is shown.
QWidget* detailSectionTitleText(const QString& text);

// A glyph with a size hint, so that a glass button can centre it.
QWidget* detailSectionIcon(int icon, int size);

// The colour roles a section text takes (detail colours of the theme in use).
enum class DetailTextRole { Text, Secondary, Muted, Body };

// Plain text of the detail screens: a size, a weight, a colour role, a line height and at most
// maxLines lines, the last one cut with an ellipsis. Never rich text. Announced by its text.
class DetailSectionText : public QWidget {
  Q_OBJECT
 public:
  DetailSectionText(QString text, qreal pixelSize, int weight, DetailTextRole role,
                    int maxLines = 1, qreal lineHeight = 1.35, QWidget* parent = nullptr);

  const QString& text() const { return text_; }
  void setText(const QString& text);
  DetailTextRole role() const { return role_; }
  void setRole(DetailTextRole role);
  void setAlignment(Qt::Alignment alignment);
  void setItalic(bool italic);
  // An explicit colour instead of the role (invalid: the role again).
  void setColor(const QColor& color);
  QColor shownColor() const;
  // The lines as laid out at the current width (tests).
  QStringList shownLines() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QFont textFont() const;
  QStringList linesFor(int width) const;
  int lineHeightPx() const;

  QString text_;
  qreal pixelSize_;
  int weight_;
  DetailTextRole role_;
  int maxLines_;
  qreal lineHeight_;
  Qt::Alignment alignment_ = Qt::AlignLeft;
  bool italic_ = false;
  QColor color_;
};

// A row that wraps its items onto further lines, items centred vertically in their line.
class DetailFlowLayout : public QLayout {
 public:
  DetailFlowLayout(qreal horizontalGap, qreal verticalGap, QWidget* parent = nullptr);
  ~DetailFlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  int place(const QRect& rect, bool apply) const;

  QList<QLayoutItem*> items_;
  qreal horizontalGap_;
  qreal verticalGap_;
};

// A thin progress bar: `value` (0..1) filled in the foreground colour over white at 0.33 (over
// pictures) or over the chip colour (on the page's background).
class DetailProgressBar : public QWidget {
  Q_OBJECT
 public:
  enum class Track { OverPicture, OnPage };
  DetailProgressBar(double value, int height, Track track = Track::OverPicture,
                    QWidget* parent = nullptr);
  double value() const { return value_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double value_;
  Track track_;
};

}  // namespace cdl
