#pragma once

#include <QFont>
#include <QList>
#include <QScrollArea>
#include <QWidget>
#include <functional>
#include <vector>

namespace cdl {

// The section title style: `text`, 15 px, weight 600, line height 1.3.
struct DetailTextStyle {
  QFont font;
  QColor color;
  qreal lineHeight = 1.35;
};
DetailTextStyle detailSectionTitle(const QWidget* context);

// A height that holds `lines` lines of text of fontSize at a line height factor, scaled by the
// user's text scale: shelves reserve exactly their captions' height with it.
qreal detailLines(int lines, qreal fontSize, qreal lineHeight = 1.35);

// The section header: 24 clear at the left and right and 16 below; the title (given the
// section title style) takes the free width, the trailing views follow in order. `title` and
// `trailing` are owned. A plain text title is made with detailHeaderTitle.
QWidget* detailHeader(QWidget* title, QList<QWidget*> trailing = {}, QWidget* parent = nullptr);
// A plain-text label in the section title style.
QWidget* detailHeaderTitle(const QString& text, QWidget* parent = nullptr);

// A horizontal shelf of exactly `height`, 24 clear at both ends, items of `itemWidth` with `gap`
// between them. Items are built when they first scroll into view (with a screen's width ahead).
class DetailShelf : public QScrollArea {
  Q_OBJECT
 public:
  using ItemBuilder = std::function<QWidget*(int index)>;
  static constexpr int kInset = 24;

  DetailShelf(int count, ItemBuilder builder, qreal gap, qreal height, qreal itemWidth,
              QWidget* parent = nullptr);

  int count() const { return count_; }
  // The item at index when it has been built, else null.
  QWidget* item(int index) const;
  int builtCount() const;
  // The left edge of item index in the content (scroll offsets).
  int itemOffset(int index) const;
  // Scrolls to a content offset, clamped to the content; +infinity (or any large value) is the
  // end.
  void scrollToOffset(qreal offset);
  int offset() const;
  int maximumOffset() const;

 signals:
  void offsetChanged(int offset);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void buildVisible();

  int count_;
  ItemBuilder builder_;
  qreal gap_;
  qreal itemWidth_;
  QWidget* content_;
  std::vector<QWidget*> items_;
};

// The factory form of the shelf.
DetailShelf* detailShelf(int count, DetailShelf::ItemBuilder builder, qreal gap, qreal height,
                         qreal itemWidth, QWidget* parent = nullptr);

}  // namespace cdl
