#pragma once

#include <QAbstractButton>
#include <optional>

#include "ui/components/app_icons.h"

namespace cdl {

enum class AppButtonVariant { Primary, Secondary, Outline, Ghost, Destructive, Link };

// A button painted from the theme. Icon-only buttons are square.
class AppButton : public QAbstractButton {
  Q_OBJECT
 public:
  AppButton(const QString& text, AppButtonVariant variant = AppButtonVariant::Primary,
            QWidget* parent = nullptr);
  // An icon-only button with a tooltip and accessible name.
  AppButton(AppIcon icon, const QString& label, AppButtonVariant variant = AppButtonVariant::Ghost,
            QWidget* parent = nullptr);

  AppButtonVariant variant() const { return variant_; }
  void setIcon(AppIcon icon) {
    icon_ = icon;
    update();
  }
  std::optional<AppIcon> appIcon() const { return icon_; }
  // The icon of an icon-only button drawn at this share of its size (1: whole), for transitions.
  void setIconScale(qreal scale) {
    iconScale_ = scale;
    update();
  }
  qreal iconScale() const { return iconScale_; }
  // The height: the theme's (48) unless set; page headers use 40.
  void setButtonHeight(int height);
  int buttonHeight() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  AppButtonVariant variant_;
  std::optional<AppIcon> icon_;
  std::optional<int> height_;
  qreal iconScale_ = 1;
  bool hovered_ = false;
  bool keyboardFocus_ = false;  // the focus ring shows for keyboard focus only
};

}  // namespace cdl
