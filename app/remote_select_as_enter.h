#pragma once

#include <QWidget>

namespace cdl {

// Holds the whole application; the remote control's Select key acts as Enter wherever Enter is
// handled. It sees only the Select presses nothing closer to the focus took (key events travel
// from the focused widget up its parents), offers an Enter of the same kind to the focused widget
// and its parents, nearest first, and takes the Select when one of them took the Enter. It never
// takes focus itself.
class RemoteSelectAsEnter : public QWidget {
  Q_OBJECT
 public:
  explicit RemoteSelectAsEnter(QWidget* parent = nullptr);
  void setChild(QWidget* child);
  QWidget* child() const { return child_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

 private:
  void translate(QKeyEvent* event);
  QWidget* child_ = nullptr;
};

}  // namespace cdl
