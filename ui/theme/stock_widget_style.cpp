#include "ui/theme/stock_widget_style.h"

namespace cdl {


QPalette StockWidgetStyle::palette(const AppTheme& theme) {
  const AppColorScheme& s = theme.colors;
  QPalette pal;
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    pal.setColor(group, QPalette::Window, Qt::transparent);  // the background painter shows through
    pal.setColor(group, QPalette::WindowText, s.foreground);
    pal.setColor(group, QPalette::Base, s.card);
    pal.setColor(group, QPalette::AlternateBase, s.muted);
    pal.setColor(group, QPalette::Text, s.foreground);
    pal.setColor(group, QPalette::PlaceholderText, s.mutedForeground);
    pal.setColor(group, QPalette::Button, s.secondary);
    pal.setColor(group, QPalette::ButtonText, s.secondaryForeground);
    pal.setColor(group, QPalette::Highlight, s.selection);
    pal.setColor(group, QPalette::HighlightedText, s.foreground);
    pal.setColor(group, QPalette::ToolTipBase, s.popover);
    pal.setColor(group, QPalette::ToolTipText, s.popoverForeground);
    pal.setColor(group, QPalette::Link, s.primary);
    pal.setColor(group, QPalette::Mid, s.border);
    pal.setColor(group, QPalette::Dark, s.border);
    pal.setColor(group, QPalette::Light, s.accent);
    pal.setColor(group, QPalette::BrightText, s.destructiveForeground);
  }
  const QColor disabled = withAlpha(s.foreground, 0.45);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    pal.setColor(QPalette::Disabled, role, disabled);
  pal.setColor(QPalette::Disabled, QPalette::Window, Qt::transparent);
  pal.setColor(QPalette::Disabled, QPalette::Base, s.card);
  return pal;
}

QString StockWidgetStyle::styleSheet(const AppTheme& theme) {
  const AppColorScheme& s = theme.colors;
  return QStringLiteral(
             "QToolTip { background-color: %1; color: %2; border: 1px solid %3; border-radius: "
             "%4px;"
             " padding: 4px 8px; font-size: %5px; }"
             "QMenu { background-color: %1; color: %2; border: 1px solid %3; }"
             "QMenu::item:selected { background-color: %6; }"
             "QAbstractScrollArea, QAbstractScrollArea > QWidget#qt_scrollarea_viewport,"
             " QScrollArea > QWidget > QWidget { background: transparent; border: none; }")
             .arg(s.popover.name(), s.popoverForeground.name(), s.border.name())
             .arg(theme.radius)
             .arg(theme.small.pixelSize)
             .arg(withAlpha(s.primary, 0.12).name(QColor::HexArgb)) +
         fieldStyleSheet(theme);
}

QString StockWidgetStyle::fieldStyleSheet(const AppTheme& theme) {
  const AppColorScheme& s = theme.colors;
  return QStringLiteral(
             "QLineEdit, QTextEdit, QPlainTextEdit { background: transparent; color: %1;"
             " border: 1px solid %2; border-radius: %3px; padding: 6px 10px;"
             " selection-background-color: %4; }"
             "QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus { border-color: %5; }")
      .arg(s.popoverForeground.name(), s.border.name())
      .arg(theme.radius)
      .arg(s.selection.name(QColor::HexArgb), s.primary.name());
}

}  // namespace cdl
