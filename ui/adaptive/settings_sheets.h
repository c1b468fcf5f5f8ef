#pragma once

#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QWidget>
#include <functional>

#include "ui/adaptive/app_page.h"
#include "ui/components/settings_section.h"

class QVBoxLayout;

namespace cdl {

// Settings screens are compact when the window is narrower than 600 logical pixels (the text
// scale plays no part here, unlike the shell's layout rule).
bool isCompactSettings(const QWidget* context);

// A modal sheet over the bottom of the window: the actions in one card (with an optional
// heading), "Cancel" in another. Completes once the sheet has closed; the chosen action's
// callback runs after that, so it may open a page, a dialog or another sheet.
QCoro::Task<void> showSettingsActionSheet(QWidget* context, QList<SettingsSheetAction> actions,
                                          QString title = {}, QString message = {});

// A yes-or-no question: an action sheet on compact windows, a dialog otherwise. True only when
// the user confirmed.
QCoro::Task<bool> showSettingsConfirm(QWidget* context, QString cancelLabel, QString confirmLabel,
                                      QString message, QString title, bool destructive = false);

// A button of a form dialog; key is its object name.
struct SettingsDialogButton {
  QString label;
  int variant = 0;  // an AppButtonVariant
  QString key;
};

// A dialog over the window with a title, a body of the caller's widgets (owned by the dialog,
// scrolled when taller than maxHeight) and a row of buttons at the end edge. Completes with the
// index of the pressed button, or -1 when dismissed (Escape, a tap outside). The dialog is
// found by object name "settings-form-dialog"; its widgets are gone once it completes.
QCoro::Task<int> showSettingsFormDialog(QWidget* context, QString title, QWidget* body,
                                        QList<SettingsDialogButton> buttons, int maxWidth = 480,
                                        int maxHeight = 0);

// The overlay a sheet or dialog shows over its window (tests find it by object name
// "settings-sheet" or "settings-dialog"); finished() gives the chosen index, -1 for none.
class SettingsOverlay : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsOverlay(QWidget* window);
  void finish(int index);
  QWidget* card() const { return card_; }
  // Fits the card to its content again (the body grew or shrank while shown).
  void refit() { place(); }

 Q_SIGNALS:
  void finished(int index);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  virtual void place() = 0;

  QWidget* card_ = nullptr;
  bool done_ = false;
};

// Pushes a full settings page (route "AppPage") whose scrolling list holds the built children.
AppPage* pushSettingsPage(QWidget* context, const QString& title,
                          const std::function<QList<QWidget*>(QWidget* page)>& children);

// Choosing one value of a fixed set: a drop-down menu on wide windows, a choice page on compact
// ones; shows the current label, never reacts when disabled.
class SettingsChoiceRow : public QWidget, public SettingsRowContent {
  Q_OBJECT
 public:
  using Options = QList<QPair<QString, QString>>;  // key, label; in display order
  SettingsChoiceRow(const QString& title, QString value, Options options,
                    std::function<void(const QString&)> onChanged, const QString& description = {},
                    bool enabled = true, std::function<QWidget*(const QString&)> leading = {},
                    QWidget* parent = nullptr);
  QString currentLabel() const;
  bool compact() const { return compact_; }
  SettingsMenuRow* menuRow() const { return menuRow_; }
  SettingsRow* row() const { return row_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void rebuild();
  void openPage();

  QString title_, description_, value_;
  Options options_;
  std::function<void(const QString&)> onChanged_;
  bool enabled_;
  std::function<QWidget*(const QString&)> leading_;
  bool compact_ = false;
  QVBoxLayout* layout_;
  SettingsMenuRow* menuRow_ = nullptr;
  SettingsRow* row_ = nullptr;
};

// The compact form of a choice: one row per option ("choice-<key>"), a check on the current one;
// tapping a row emits chosen().
class SettingsChoicePage : public AppPage {
  Q_OBJECT
 public:
  SettingsChoicePage(const QString& title, const QString& value,
                     const SettingsChoiceRow::Options& options,
                     const std::function<QWidget*(const QString&)>& leading = {},
                     QWidget* parent = nullptr);

 Q_SIGNALS:
  void chosen(const QString& key);
};

}  // namespace cdl
