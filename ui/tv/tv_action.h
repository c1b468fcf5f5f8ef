#pragma once

#include <QAbstractButton>
#include <QHash>
#include <QMargins>
#include <QPointer>
#include <functional>

class QVariantAnimation;

namespace cdl {

enum class FocusDirection { Up, Down, Left, Right };

// Moves focus from a widget to the nearest focusable widget of its window in a direction; false
// when there is none.
bool moveFocusInDirection(QWidget* from, FocusDirection direction);

struct TvActionOptions {
  std::function<void()> onPressed;
  QString semanticLabel;
  bool autofocus = false;
  bool selected = false;
  bool primary = false;
  QMargins insets{12, 12, 12, 12};
};

// A focusable, activatable surface of the television layouts: a focus ring, a tinted background
// while focused or selected, muted when it has no action. Select, Enter and Space activate it
// once per press; nothing inside it takes focus.
class TvAction : public QAbstractButton {
  Q_OBJECT
 public:
  using Options = TvActionOptions;
  TvAction(QWidget* child, Options options, QWidget* parent = nullptr);
  bool focused() const { return focused_; }
  bool selected() const { return options_.selected; }
  QWidget* child() const { return child_; }
  bool hasAction() const { return bool(options_.onPressed); }
  // Gives or takes the action (none: disabled, and it cannot take focus) and the selected mark.
  void setOnPressed(std::function<void()> onPressed);
  void setSelected(bool selected);
  // The background and ring of the current state (for the look's tests).
  QColor backgroundColor() const;
  QColor borderColor() const;
  // The zoom of the surface now: 1 at rest, 1.035 once focused (animated over 150 ms).
  double zoom() const { return zoom_; }
  // Where the background and ring are drawn at the current zoom; at rest it leaves room for
  // the focused zoom inside the action.
  QRectF surfaceRect() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void focusChanged(bool focused);
  void reveal();

  QWidget* child_;
  Options options_;
  bool focused_ = false;
  double zoom_ = 1.0;
  QVariantAnimation* zoomAnimation_ = nullptr;
};

// Wraps a text input for the television experience: arrow keys leave the field, Select and Enter
// show the on-screen keyboard instead of submitting. Outside television it adds nothing.
class TvTextInput : public QObject {
  Q_OBJECT
 public:
  // Watches the field (parented to it); returns the field.
  static QWidget* wrap(QWidget* field);
  static const QHash<int, FocusDirection>& directions();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  using QObject::QObject;
};

}  // namespace cdl
