#pragma once

#include <QLabel>
#include <optional>

#include "ui/theme/app_theme.h"

namespace cdl {

enum class AppTextRole { H3, H4, P, Small, Muted };

// A text in one of the theme's styles, restyled whenever the theme changes.
class AppText : public QLabel, public ThemeAware {
  Q_OBJECT
 public:
  AppText(const QString& text, AppTextRole role, QWidget* parent = nullptr);
  void setRole(AppTextRole role);
  AppTextRole role() const { return role_; }
  // A colour role of the scheme instead of the style's own colour.
  void setColorOverride(std::function<QColor(const AppTheme&)> color);
  void applyTheme(const AppTheme& theme) override;
  static const AppTextStyle& styleOf(const AppTheme& theme, AppTextRole role);

 protected:
  bool event(QEvent* event) override;

 private:
  AppTextRole role_;
  std::function<QColor(const AppTheme&)> color_;
};

// One line of text cut with an ellipsis when it does not fit.
class ElidedText : public AppText {
  Q_OBJECT
 public:
  using AppText::AppText;
  QSize minimumSizeHint() const override { return {0, AppText::minimumSizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace cdl
