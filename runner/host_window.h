#pragma once

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>
#include <optional>

#include "runner/window_placement.h"

namespace cdl::runner {

// Base of every top-level window the runner makes: one content child that fills the client area.
class HostWindow : public QWidget {
  Q_OBJECT
 public:
  HostWindow();
  ~HostWindow() override;

  static int liveCount();

  // Creates the window hidden at the logical origin and size, then runs onWindowCreated().
  bool openWindow(const QString& title, QPoint origin, QSize size);
  // Shows the window, maximised when its kept placement says it was.
  bool revealWindow();
  // From now on the window's maximised state is kept there and restored by revealWindow.
  void keepPlacement(WindowPlacement placement) { placement_ = std::move(placement); }
  void destroyWindow();
  void embedContent(QWidget* child);
  QWidget* content() const { return content_; }
  const void* nativeHandle() const { return created_ ? static_cast<const void*>(this) : nullptr; }
  QRect clientRect() const { return rect(); }
  void setQuitOnClose(bool quit) { quitOnClose_ = quit; }
  bool quitOnClose() const { return quitOnClose_; }

 protected:
  virtual bool onWindowCreated() { return true; }
  virtual void onWindowDestroyed() {}
  // Asked when the user closes the window; false keeps it open.
  virtual bool mayClose() { return true; }
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QPointer<QWidget> content_;
  bool created_ = false;
  bool quitOnClose_ = false;
  std::optional<WindowPlacement> placement_;
};

}  // namespace cdl::runner
