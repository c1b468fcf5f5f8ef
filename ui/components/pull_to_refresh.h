#pragma once

#include <QObject>
#include <functional>

class QAbstractScrollArea;

namespace cdl {

// Lets a list be pulled down past its top to refresh it, with a touch screen or by dragging it
// with the mouse: the list follows the pull (overshoot) and springs back, and a pull of at least
// `kPullDistance` logical pixels runs `refresh` once when it is let go. UI thread.
class PullToRefresh : public QObject {
 public:
  static constexpr int kPullDistance = 64;

  PullToRefresh(QAbstractScrollArea* area, std::function<void()> refresh);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void()> refresh_;
  bool armed_ = false;
};

}  // namespace cdl
