#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

class QWidget;
class QWindow;

namespace cdl::player {

// Tells when the window that holds a widget is minimised or no longer exposed (covered,
// unmapped), and when it shows again: desktop systems that report no hidden application state
// (X11, Windows) hide a player this way. Only changes are reported. UI thread.
class WindowAwayWatch : public QObject {
 public:
  WindowAwayWatch(QWidget* widget, std::function<void(bool away)> changed);

  bool away() const { return away_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void follow();
  void evaluate();

  QWidget* widget_;
  QPointer<QWidget> topLevel_;
  QPointer<QWindow> handle_;
  std::function<void(bool)> changed_;
  bool away_ = false;
};

}  // namespace cdl::player
