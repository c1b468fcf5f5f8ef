/*
 * Puts the window's wordings into a text field's standard context menu and shows it.
 * showTextFieldMenu() finds the field behind the watched object, has the toolkit build its menu,
 * renames the known actions and pops it up. A false return leaves the event untouched for the
 * usual handling.
 */
#include "app/text_field_menus.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <utility>

#include "l10n/text_field_menu_strings.h"

namespace cdl {

namespace {

// The toolkit's standard actions, told apart by their shortcut after the tab (newer toolkits
// also name them); the shortcut stays.
void renameTextFieldActions(QMenu* menu, const TextFieldMenuStrings& texts) {
  const std::pair<QKeySequence::StandardKey, QString> known[] = {
      {QKeySequence::Copy, texts.copy()},
      {QKeySequence::Cut, texts.cut()},
      {QKeySequence::Paste, texts.paste()},
      {QKeySequence::SelectAll, texts.selectAll()}};
  // Paired with the table above by index, so both need the same order.
  const QString names[] = {QStringLiteral("edit-copy"), QStringLiteral("edit-cut"),
                           QStringLiteral("edit-paste"), QStringLiteral("select-all")};
  for (QAction* action : menu->actions()) {
    const QString text = action->text();
    const qsizetype tab = text.indexOf(QLatin1Char('\t'));
    // For "Copy\tCtrl+C" the tab is at 4 and the keys are "Ctrl+C"; the new text is the wording
    // plus "\tCtrl+C".
    const QString keys = tab >= 0 ? text.mid(tab + 1) : QString();
    for (int i = 0; i < 4; ++i) {
      const bool named = action->objectName() == names[i];
      // The empty check matters: a standard key without a binding also gives empty text and would
      // match an action that has no shortcut.
      const bool keyed = !keys.isEmpty() &&
                         keys == QKeySequence(known[i].first).toString(QKeySequence::NativeText);
      if (!named && !keyed) continue;
      action->setText(tab >= 0 ? known[i].second + text.mid(tab) : known[i].second);
      break;
    }
  }
}

}  // namespace

bool showTextFieldMenu(QObject* watched, QContextMenuEvent* event, const WidgetStrings& strings) {
  if (!dynamic_cast<const TraditionalChineseWidgetStrings*>(&strings)) return false;
  QMenu* menu = nullptr;
  QWidget* owner = nullptr;
  if (auto* line = qobject_cast<QLineEdit*>(watched)) {
    menu = line->createStandardContextMenu();
    owner = line;
  } else if (auto* viewport = qobject_cast<QWidget*>(watched)) {
    // Text edits take the event on their viewport.
    QWidget* parent = viewport->parentWidget();
    if (auto* text = qobject_cast<QTextEdit*>(parent); text && text->viewport() == viewport) {
      menu = text->createStandardContextMenu(event->pos());
      owner = text;
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(parent);
               plain && plain->viewport() == viewport) {
      menu = plain->createStandardContextMenu(event->pos());
      owner = plain;
    }
  }
  // The menu is built before the policy is known, so it is deleted here when the field handles
  // context menus its own way.
  if (!menu || !owner || owner->contextMenuPolicy() != Qt::DefaultContextMenu) {
    delete menu;
    return false;
  }
  renameTextFieldActions(menu, strings.textFieldMenu());
  // popup() returns at once, so the menu has to free itself when it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
  event->accept();
  return true;
}

}  // namespace cdl
