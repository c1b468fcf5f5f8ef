#pragma once

#include <QFrame>
#include <QString>

#include "ui/theme/app_theme.h"

class QVBoxLayout;

namespace cdl {

class AppText;

// A titled card of the debug page.
class DebugCard : public QFrame, public ThemeAware {
  Q_OBJECT
 public:
  explicit DebugCard(QWidget* parent = nullptr);
  void setTitle(const QString& title);
  QVBoxLayout* body() const { return body_; }
  void applyTheme(const AppTheme& theme) override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  AppText* title_;
  QVBoxLayout* body_;
  QColor fill_, border_;
  int radius_ = 12;
};

// A row of a muted label and a selectable value; the value is named `name` when given.
QWidget* debugRow(const QString& label, const QString& value, const QString& name = {},
                  QWidget* parent = nullptr);
// A text in the theme's error colour.
AppText* debugErrorText(const QString& text, QWidget* parent = nullptr);

}  // namespace cdl
