#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "data/updates/app_update_service.h"

namespace cdl {

class AppButton;
class SettingsRow;

// Opens an address in the user's default handler; completes with whether something opened it.
using UrlOpener = std::function<QCoro::Task<bool>(QUrl)>;
// The opener of this process (xdg-open on Linux); tests replace it.
void setUrlOpener(UrlOpener opener);
// The system's own opener, the one used unless replaced.
QCoro::Task<bool> openWithSystem(QUrl url);
// Opens a release's download page; "Could not open the update page." when nothing opened it.
QCoro::Task<void> openRelease(QWidget* context, AppRelease release);

// "Check for updates" in the About section: a manual check, its outcome, and "View update" when a
// newer release is known.
class AppUpdateSettings : public QWidget {
  Q_OBJECT
 public:
  explicit AppUpdateSettings(AppUpdateService* service, QWidget* parent = nullptr);
  SettingsRow* checkRow() const { return checkRow_; }
  AppButton* checkButton() const { return checkButton_; }
  SettingsRow* releaseRow() const { return releaseRow_; }
  const std::optional<UpdateCheckResult>& lastResult() const { return result_; }

 private:
  void rebuild();
  QCoro::Task<void> check();

  QPointer<AppUpdateService> service_;
  std::optional<UpdateCheckResult> result_;
  QWidget* content_ = nullptr;
  SettingsRow* checkRow_ = nullptr;
  AppButton* checkButton_ = nullptr;
  SettingsRow* releaseRow_ = nullptr;
};

// The home banner of a due reminder: "View update", "Later", "Ignore this version". Shown only
// while active (the embedded player is not on screen); marks the reminder shown once shown.
class AppUpdateReminder : public QWidget {
  Q_OBJECT
 public:
  AppUpdateReminder(AppUpdateService* service, bool active, QWidget* parent = nullptr);
  void setActive(bool active);
  bool active() const { return active_; }
  // The banner on screen, or null.
  QWidget* banner() const { return banner_; }

 private:
  void rebuild();

  QPointer<AppUpdateService> service_;
  bool active_;
  QWidget* banner_ = nullptr;
};

}  // namespace cdl
