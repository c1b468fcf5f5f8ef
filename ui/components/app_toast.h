#pragma once

#include <QFrame>
#include <QPointer>
#include <QTimer>

#include "ui/components/feedback.h"

namespace cdl {

class IconView;
class AppText;

// One toast on screen: icon and one message, at the top centre of its host.
class AppToastView : public QFrame {
  Q_OBJECT
 public:
  AppToastView(const QString& message, FeedbackKind kind, QWidget* host);
  FeedbackKind kind() const { return kind_; }
  QString message() const;
  IconView* iconView() const { return icon_; }
  bool destructive() const { return kind_ == FeedbackKind::Error; }
  void place();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  FeedbackKind kind_;
  IconView* icon_;
  AppText* text_;
};

// The window's toaster: shows one toast at a time; a new one replaces the one on screen and
// restarts the display time. There is no queue.
class Toaster : public QObject {
  Q_OBJECT
 public:
  explicit Toaster(QWidget* host);
  void show(const QString& message, FeedbackKind kind);
  // The toast on screen, or null.
  AppToastView* current() const { return current_; }
  // The toaster of the nearest widget above context that has one, or null.
  static Toaster* of(const QWidget* context);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void dismiss();

  QWidget* host_;
  QPointer<AppToastView> current_;
  QTimer timer_;
};

// Shows a toast through the toaster above context; does nothing when there is none.
void showAppToast(const QWidget* context, const QString& message,
                  FeedbackKind kind = FeedbackKind::Info);

}  // namespace cdl
