#pragma once

#include <QAbstractButton>
#include <optional>

#include "ui/components/app_icons.h"

namespace cdl {

enum class KitButtonVariant { Primary, Secondary, Outline, Ghost, Destructive, Link };

// A button of the component kit, painted from the theme. Icon-only buttons are square.
class KitButton : public QAbstractButton {
  Q_OBJECT
 public:
  KitButton(const QString& text, KitButtonVariant variant = KitButtonVariant::Primary,
            QWidget* parent = nullptr);
  // An icon-only button with a tooltip and accessible name.
  KitButton(AppIcon icon, const QString& label, KitButtonVariant variant = KitButtonVariant::Ghost,
            QWidget* parent = nullptr);

  KitButtonVariant variant() const { return variant_; }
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
  KitButtonVariant variant_;
  std::optional<AppIcon> icon_;
  std::optional<int> height_;
  bool hovered_ = false;
  bool keyboardFocus_ = false;  // the focus ring shows for keyboard focus only
};

}  // namespace cdl
