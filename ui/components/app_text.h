#pragma once

#include <QLabel>
#include <optional>

#include "ui/components/app_icons.h"
#include "ui/theme/app_theme.h"

namespace cdl {

enum class AppTextRole { H3, H4, P, Small, Muted };

// A text in one of the theme's styles, restyled whenever the theme changes.
class AppText : public QLabel, public ThemeAware {
  Q_OBJECT
 public:
  AppText(const QString& text, AppTextRole role, QWidget* parent = nullptr);
  // A wrapped text taken as it is, never as markup (names from the library, the platform or a
  // browser), with its object and accessible names.
  static AppText* plain(const QString& text, AppTextRole role, const QString& objectName);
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

// One line of text whose mark (a symbol no installed font may have, such as an emoji) is drawn
// as an icon glyph. The text and its accessible name keep the mark.
class MarkedText : public AppText {
  Q_OBJECT
 public:
  MarkedText(const QString& text, AppTextRole role, QString mark, AppIcon icon,
             QWidget* parent = nullptr);
  // Where the glyph is drawn; empty when the text has no mark.
  QRectF markBox() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString mark_;
  AppIcon icon_;
};

}  // namespace cdl
