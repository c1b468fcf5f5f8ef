/*
 * Translates a theme into the two forms stock Qt widgets understand: a QPalette and a style sheet.
 * The palette colours what no style rule covers, while the sheet sets borders, radii, paddings and
 * font sizes, so the full look needs both. styleSheet() is the complete sheet and already includes
 * the field and control parts. The results are plain values computed from the theme passed in, so
 * they must be rebuilt and set again after a theme change.
 */
#include "ui/theme/stock_widget_style.h"

namespace cdl {


QPalette StockWidgetStyle::palette(const AppTheme& theme) {
  const AppColorScheme& s = theme.colors;
  QPalette pal;
  // Active and Inactive get the same colours, so widgets don't change their look when the window
  // loses focus.
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    pal.setColor(group, QPalette::Window, Qt::transparent);  // the background painter shows through
    pal.setColor(group, QPalette::WindowText, s.foreground);
    pal.setColor(group, QPalette::Base, s.card);
    pal.setColor(group, QPalette::AlternateBase, s.muted);
    pal.setColor(group, QPalette::Text, s.foreground);
    pal.setColor(group, QPalette::PlaceholderText, s.mutedForeground);
    pal.setColor(group, QPalette::Button, s.secondary);
    pal.setColor(group, QPalette::ButtonText, s.secondaryForeground);
    // The selection colour is translucent, so selected text keeps the normal foreground instead of
    // an inverted colour.
    pal.setColor(group, QPalette::Highlight, s.selection);
    pal.setColor(group, QPalette::HighlightedText, s.foreground);
    pal.setColor(group, QPalette::ToolTipBase, s.popover);
    pal.setColor(group, QPalette::ToolTipText, s.popoverForeground);
    pal.setColor(group, QPalette::Link, s.primary);
    // Styles draw bevels and frames from Mid, Dark and Light; theme colours here keep stock grey
    // edges out.
    pal.setColor(group, QPalette::Mid, s.border);
    pal.setColor(group, QPalette::Dark, s.border);
    pal.setColor(group, QPalette::Light, s.accent);
    pal.setColor(group, QPalette::BrightText, s.destructiveForeground);
  }
  // Disabled text is the foreground at 45% opacity, so it dims on dark and light themes alike.
  // Disabled roles not set here keep QPalette's defaults.
  const QColor disabled = withAlpha(s.foreground, 0.45);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    pal.setColor(QPalette::Disabled, role, disabled);
  pal.setColor(QPalette::Disabled, QPalette::Window, Qt::transparent);
  pal.setColor(QPalette::Disabled, QPalette::Base, s.card);
  return pal;
}

QString StockWidgetStyle::styleSheet(const AppTheme& theme) {
  const AppColorScheme& s = theme.colors;
  // Each arg() call fills the lowest numbers still open, whatever their place in the text: three
  // colours for %1 to %3, then radius %4, tooltip size %5, highlight %6 and menu size %7. A built
  // theme gives 8px corners, 14px tooltips and 16px menus. The highlight is written as HexArgb
  // because plain name() drops the alpha and would paint it solid. The transparent scroll area
  // rule lets the page background show through. The appended sheets are filled separately, so
  // their numbers start again at %1.
  return QStringLiteral(
             "QToolTip { background-color: %1; color: %2; border: 1px solid %3; border-radius: "
             "%4px;"
             " padding: 4px 8px; font-size: %5px; }"
             "QMenu { background-color: %1; color: %2; border: 1px solid %3; font-size: %7px; }"
             "QMenu::item:selected { background-color: %6; }"
             "QAbstractScrollArea, QAbstractScrollArea > QWidget#qt_scrollarea_viewport,"
             " QScrollArea > QWidget > QWidget { background: transparent; border: none; }")
             .arg(s.popover.name(), s.popoverForeground.name(), s.border.name())
             .arg(theme.radius)
             .arg(theme.small.pixelSize)
             .arg(withAlpha(s.primary, 0.12).name(QColor::HexArgb))
             // Menus read at the size of the rows that open them.
             .arg(theme.p.pixelSize) +
         fieldStyleSheet(theme) + controlStyleSheet(theme);
}

// The scroll bar and drop-down sheets are filled separately, each numbered from %1. For drop-downs
// the calls fill %1 to %3, then %4, then %5 to %9, and last %10 with the body text size. QString
// reads %10 as one two-digit marker, not as %1 followed by a zero. A marker used twice, such as %3
// or %8, is replaced in both places, so adding a colour means renumbering the markers after it and
// keeping the calls in the same order.
QString StockWidgetStyle::controlStyleSheet(const AppTheme& theme) {
  const AppColorScheme& s = theme.colors;
  // Scroll bars: a thin handle in the border colour on a clear groove, no arrow buttons.
  const QString bars =
      QStringLiteral(
          "QScrollBar:vertical { background: transparent; width: 10px; margin: 0; border: none; }"
          "QScrollBar:horizontal { background: transparent; height: 10px; margin: 0;"
          " border: none; }"
          "QScrollBar::handle { background: %1; border-radius: 4px; margin: 1px; }"
          "QScrollBar::handle:vertical { min-height: 24px; }"
          "QScrollBar::handle:horizontal { min-width: 24px; }"
          "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %2; }"
          "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none;"
          " background: none; }"
          "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
          .arg(s.border.name(), s.mutedForeground.name());
  // Drop-downs: the card colour with the field's outline, the base style's arrow in the text
  // colour; the list (a plain list: the menu-like popup keeps light edges) in the popover colours.
  const QString combos =
      QStringLiteral(
          "QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: %4px;"
          " padding: 4px 10px; min-height: 24px; combobox-popup: 0; font-size: %10px; }"
          "QComboBox:focus, QComboBox:on { border-color: %5; }"
          "QComboBox:disabled { color: %6; }"
          "QComboBox QAbstractItemView { background: %7; color: %8; border: 1px solid %3;"
          " outline: 0; selection-background-color: %9; selection-color: %8;"
          " font-size: %10px; }")
          .arg(s.card.name(), s.foreground.name(), s.border.name())
          .arg(theme.radius)
          .arg(s.primary.name(), withAlpha(s.foreground, 0.45).name(QColor::HexArgb),
               s.popover.name(), s.popoverForeground.name(),
               withAlpha(s.primary, 0.16).name(QColor::HexArgb))
          .arg(theme.p.pixelSize);
  return bars + combos;
}

// Focus changes only the colour of the border, not its width, so the text doesn't shift. The
// selection keeps its alpha through HexArgb. The fill is transparent, so a field takes the colour
// of whatever card or page it sits on.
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
