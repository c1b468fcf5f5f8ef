#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <optional>

#include "l10n/ui_texts.h"
#include "ui/adaptive/app_page.h"

namespace cdl {

class AppThemeController;
class AppUpdateService;
class LibraryService;
class SettingsListView;
class SourceManager;

// What the settings root is given by the shell. Pages of subsystems not built yet are absent and
// their entries open the "Unavailable" page.
struct SettingsPageServices {
  // The page of a plugin group ("external", "builtIn", "model", "whisper"); absent: Unavailable.
  std::function<QWidget*(const QString& group)> pluginGroupPage;
  LibraryService* library = nullptr;
  SourceManager* sources = nullptr;
  // The web playback settings page; absent when there is no web playback service.
  std::function<QWidget*()> webPlaybackPage;
  // The sharing and sync page at its overview; absent: Unavailable.
  std::function<QWidget*()> accountSyncPage;
  // Plays a history entry ({"media_id", "local_id"}); handed to the sharing and sync page.
  std::function<void(const QVariantMap&)> playHistory;
  // The update check of the About section (the process-wide one when null).
  AppUpdateService* updates = nullptr;
};

// The shell's settings destination: six groups of entries, each opening a sub-page of built-in
// sections or another subsystem's page. Rebuilt whenever the appearance controller changes, so
// the developer entry shows as soon as it is unlocked.
class SettingsPage : public AppPage {
  Q_OBJECT
 public:
  explicit SettingsPage(SettingsPageServices services, QWidget* parent = nullptr);
  // The rows of the root in order, with their object names.
  QList<QWidget*> rows() const;
  QStringList groupTitles() const;

 protected:
  bool event(QEvent* event) override;

 private:
  struct Category;
  QList<std::pair<QString, QList<Category>>> groups();
  void rebuild();
  void openSubPage(UiText title, const QString& route, bool keepHeaders,
                   const std::function<QList<QWidget*>()>& children);
  void openPage(QWidget* page, const QString& route);
  QWidget* unavailablePage(UiText title);
  QWidget* advancedSettingsPage();
  void attachController();

  SettingsPageServices services_;
  QPointer<AppThemeController> controller_;
  SettingsListView* list_;
  QWidget* content_ = nullptr;
  QList<QWidget*> rows_;
  QStringList groupTitles_;
  bool rebuildPending_ = false;
};

// Opens the settings of one plugin ("asr.whisper", "metadata.tmdb", "metadata.nfo", "model.llm")
// from a plugin group page; completes when the opened page is closed, at once when nothing opens.
using PluginEditorOpener = std::function<QCoro::Task<void>(QWidget* context, QString pluginId)>;
PluginEditorOpener pluginEditorOpener(LibraryService* library,
                                      std::function<void()> modelSettingsOpener,
                                      SourceManager* sources);

}  // namespace cdl
