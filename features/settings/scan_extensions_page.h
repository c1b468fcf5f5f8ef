#pragma once

#include <QAbstractButton>
#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include "ui/adaptive/app_page.h"
#include "ui/components/settings_section.h"

namespace cdl {

class AppText;
class FormActions;
class SettingsTextInput;
class SourceManager;

// The built-in video (41) and audio (60) extensions, in their display order.
const QStringList& builtInVideoExtensions();
const QStringList& builtInAudioExtensions();

// A pill-shaped chip: a toggle with a check when selected, or, with a remove action, a button
// with a cross.
class ExtensionChip : public QAbstractButton {
  Q_OBJECT
 public:
  ExtensionChip(const QString& label, bool selected, bool removable, const QString& removeLabel,
                QWidget* parent = nullptr);
  bool selected() const { return selected_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool selected_, removable_;
};

// Picks the extensions the library scan takes: two groups of built-in ones, custom ones as
// chips, "Restore defaults" and "Save". Nothing is stored before "Save"; saved() follows a
// successful one.
class ScanExtensionsPage : public AppPage {
  Q_OBJECT
 public:
  explicit ScanExtensionsPage(SourceManager* sources, QWidget* parent = nullptr);
  // The selection in the order it is saved: video, audio, custom.
  QStringList ordered() const;
  const QStringList& custom() const { return custom_; }
  bool saving() const { return saving_; }
  bool saveFailed() const { return saveFailed_; }
  QString error() const { return error_; }

 Q_SIGNALS:
  void saved();

 private:
  void rebuild();
  QWidget* group(const QString& title, const QStringList& list);
  void toggle(const QString& extension);
  void setAll(const QStringList& list, bool select);
  void add();
  void removeCustom(const QString& extension);
  void restoreDefaults();
  QCoro::Task<void> save();

  QPointer<SourceManager> sources_;
  QStringList selectedOrder_;  // insertion order
  QSet<QString> selected_;
  QStringList custom_;
  QString input_;
  QString error_;
  bool saving_ = false;
  bool saveFailed_ = false;
  QWidget* content_ = nullptr;
};

// "File extensions to scan" with the current list (or "*" for every file); opens the page and
// shows the saved list after a save.
class ScanExtensionsRow : public QWidget, public SettingsRowContent {
  Q_OBJECT
 public:
  explicit ScanExtensionsRow(SourceManager* sources, QWidget* parent = nullptr);
  SettingsRow* row() const { return row_; }
  QString summary() const;
  void rebuild();

 private:
  void edit();

  QPointer<SourceManager> sources_;
  SettingsRow* row_ = nullptr;
};

}  // namespace cdl
