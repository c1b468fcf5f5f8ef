/*
 * Declares a progress bar that animates itself and a scrollable status block that holds one only
 * while loading.
 */
#pragma once

#include <QScrollArea>

#include "l10n/localized_text.h"
#include "ui/theme/app_theme.h"

namespace cdl {

class IconView;
class AppText;

// An indeterminate progress bar.
class AppProgressBar : public QWidget {
  Q_OBJECT
 public:
  explicit AppProgressBar(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {200, 8}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // Position within a sweep, kept from 0 to 99 by the modulo in timerEvent.
  int phase_ = 0;
  // Id of the running timer; 0 means none, which showEvent checks so that it never starts a
  // second.
  int timer_ = 0;
};

// A centred status block for loading and for empty or unavailable content.
class ContentState : public QScrollArea, public ThemeAware {
  Q_OBJECT
 public:
  ContentState(const QString& message, bool loading, QWidget* parent = nullptr);
  // A message that follows the window's language.
  ContentState(LocalizedText message, bool loading, QWidget* parent = nullptr);
  bool loading() const { return loading_; }
  IconView* iconView() const { return icon_; }
  AppText* messageView() const { return message_; }
  AppProgressBar* progressBar() const { return progress_; }
  void applyTheme(const AppTheme& theme) override;

 protected:
  bool event(QEvent* event) override;

 private:
  // Needs message_ and column_, so it may run only once the constructor has built them.
  void showMessage(const QString& message);

  bool loading_;
  QWidget* column_;
  IconView* icon_;
  AppText* message_;
  // Stays null when the block is not loading, so callers must check it.
  AppProgressBar* progress_ = nullptr;
};

}  // namespace cdl
