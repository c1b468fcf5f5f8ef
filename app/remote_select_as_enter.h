#pragma once

#include <QWidget>

namespace cdl {

// Holds one child; the remote control's select key acts as Enter for the focused widget. It
// never takes focus itself.
class RemoteSelectAsEnter : public QWidget {
  Q_OBJECT
 public:
  explicit RemoteSelectAsEnter(QWidget* parent = nullptr);
  void setChild(QWidget* child);
  QWidget* child() const { return child_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* child_ = nullptr;
};

}  // namespace cdl
