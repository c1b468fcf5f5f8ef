#pragma once

#include <QFrame>

#include "ui/components/feedback.h"
#include "ui/theme/app_theme.h"

class QVBoxLayout;

namespace cdl {

class IconView;
class AppText;

// An inline alert: kind icon, title, optional description and optional action (e.g. a retry
// button). Errors use the destructive look; success and warning are drawn in their accent.
class AppAlert : public QFrame, public ThemeAware {
  Q_OBJECT
 public:
  AppAlert(const QString& title, const QString& description = {}, QWidget* action = nullptr,
           FeedbackKind kind = FeedbackKind::Info, QWidget* parent = nullptr);

  FeedbackKind kind() const { return kind_; }
  void setTitle(const QString& title);
  void setDescription(const QString& description);
  AppText* titleView() const { return title_; }
  AppText* descriptionView() const { return description_; }
  IconView* iconView() const { return icon_; }
  QWidget* descriptionPart() const { return descriptionPart_; }
  // The colour of the border, title, description and icon of this kind in a theme.
  static QColor toneColor(const AppTheme& theme, FeedbackKind kind);
  void applyTheme(const AppTheme& theme) override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  FeedbackKind kind_;
  IconView* icon_;
  AppText* title_;
  AppText* description_ = nullptr;
  QWidget* descriptionPart_ = nullptr;
};

}  // namespace cdl
