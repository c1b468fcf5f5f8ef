/*
 * Builds the small widgets that the sync space screens put into their layouts. Each function
 * allocates one widget without a parent and returns it, so the caller must place it in a layout or
 * a parent, or delete it. Object names and accessible names are set here, which keeps callers from
 * forgetting them.
 */
#include "features/settings/sync_space_widgets.h"

#include <QFontDatabase>
#include <QPlainTextEdit>

#include "l10n/sync_space_texts.h"
#include "ui/components/app_alert.h"
#include "ui/theme/app_theme.h"

namespace cdl {

AppText* syncSpaceLabel(const QString& text, AppTextRole role, const QString& key) {
  auto* label = new AppText(text, role);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setObjectName(key);
  label->setAccessibleName(text);
  return label;
}

AppText* syncSpaceSelectable(const QString& text, AppTextRole role, const QString& key) {
  AppText* label = syncSpaceLabel(text, role, key);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

namespace {

// Drawn in the theme's text colour over the surface beneath it.
class SyncSpaceLongText : public QPlainTextEdit, public ThemeAware {
 public:
  explicit SyncSpaceLongText(const QString& text) : QPlainTextEdit(text) {}
  // The base colour is transparent so that the surface below shows through. The change starts from
  // the current palette, so roles other than these two keep their values.
  void applyTheme(const AppTheme& theme) override {
    QPalette colours = palette();
    colours.setColor(QPalette::Base, Qt::transparent);
    colours.setColor(QPalette::Text, theme.colors.foreground);
    setPalette(colours);
  }
};

}  // namespace

QWidget* syncSpaceLongText(const QString& text, const QString& name, const QString& key,
                           int lines) {
  auto* view = new SyncSpaceLongText(text);
  view->setObjectName(key);
  view->setAccessibleName(name);
  view->setReadOnly(true);
  view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  view->setFrameShape(QFrame::NoFrame);
  view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  view->setWordWrapMode(QTextOption::WrapAnywhere);
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view->viewport()->setAutoFillBackground(false);
  view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // The height follows from the font's line spacing, so setFont must run first. With 3 lines and a
  // spacing of 16 this gives 3 * 16 + 12 = 60 pixels. Longer text runs past the visible area
  // without a scroll bar to show it.
  view->setFixedHeight(lines * view->fontMetrics().lineSpacing() + 12);
  return view;
}

AppButton* syncSpaceButton(const QString& label, AppButtonVariant variant, const QString& key) {
  auto* button = new AppButton(label, variant);
  button->setObjectName(key);
  button->setAccessibleName(label);
  return button;
}

QWidget* syncSpaceFailure(const QWidget* context, SyncSpaceText id) {
  const QString text = syncSpaceText(context, id);
  auto* alert = new AppAlert(text, {}, nullptr, FeedbackKind::Error);
  alert->setObjectName(QStringLiteral("sync-space-failure"));
  alert->setAccessibleName(text);
  // The title view can be null, hence the check before its format is fixed.
  if (alert->titleView()) alert->titleView()->setTextFormat(Qt::PlainText);
  return alert;
}

}  // namespace cdl
