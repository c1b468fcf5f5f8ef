#pragma once

#include <QWidget>
#include <functional>

class QGridLayout;

namespace cdl {

class ContentRowSurface;

// A list row: title, optional subtitle, leading and trailing parts and a tap action. The
// trailing part sits on the row's line when there is room (360 logical pixels and text up to
// 1.5 times), else under the texts at the end.
class ContentRow : public QWidget {
  Q_OBJECT
 public:
  ContentRow(QWidget* title, QWidget* subtitle = nullptr, QWidget* leading = nullptr,
             QWidget* trailing = nullptr, std::function<void()> onTap = {},
             QWidget* parent = nullptr);
  // The usual row of texts.
  static ContentRow* withText(const QString& title, const QString& subtitle = {},
                              QWidget* leading = nullptr, QWidget* trailing = nullptr,
                              std::function<void()> onTap = {}, QWidget* parent = nullptr);

  bool tappable() const { return static_cast<bool>(onTap_); }
  // Whether the trailing part is on the row's own line.
  bool trailingInline() const { return inline_; }
  ContentRowSurface* surface() const { return surface_; }
  // The placement rule for a width available to the row and the current text scale.
  static bool trailingFitsInline(int availableWidth, double textScale);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place(int width);

  std::function<void()> onTap_;
  ContentRowSurface* surface_;
  QWidget* trailing_;
  QGridLayout* grid_;
  bool inline_ = true;
  bool placed_ = false;
};

// The card-coloured tappable area of a row.
class ContentRowSurface : public QWidget {
  Q_OBJECT
 public:
  ContentRowSurface(std::function<void()> onTap, bool television, QWidget* parent);
  bool tappable() const { return static_cast<bool>(onTap_); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  std::function<void()> onTap_;
  bool television_;
  bool hovered_ = false;
};

}  // namespace cdl
