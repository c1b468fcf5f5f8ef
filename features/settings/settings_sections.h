#pragma once

#include <QDateTime>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

namespace cdl {

class AppThemeController;
class AppUpdateService;
class SettingsSection;

// A section over the appearance controller: rebuilt whenever the controller changes, so every
// control follows a change at once.
class ControllerSection : public QWidget {
  Q_OBJECT
 public:
  ControllerSection(AppThemeController* controller, QWidget* parent = nullptr);
  AppThemeController* controller() const { return controller_; }
  SettingsSection* section() const { return section_; }

 protected:
  void rebuild();
  virtual QWidget* build() = 0;
  // A save-failure alert while the controller reports one, else null.
  QWidget* saveFailureAlert();

  QPointer<AppThemeController> controller_;

 private:
  SettingsSection* section_ = nullptr;
  QWidget* content_ = nullptr;
  bool pending_ = false;
};

// Theme and language choices ("appearance").
class AppearanceSection : public ControllerSection {
  Q_OBJECT
 public:
  using ControllerSection::ControllerSection;
  static QWidget* make(AppThemeController* controller);

 protected:
  QWidget* build() override;
};

// "Follow system orientation" ("playback").
class PlaybackSection : public ControllerSection {
  Q_OBJECT
 public:
  using ControllerSection::ControllerSection;
  static QWidget* make(AppThemeController* controller);

 protected:
  QWidget* build() override;
};

// The default subtitle language and the subtitle size rows.
QWidget* makeSubtitleLanguageRow(AppThemeController* controller);
QWidget* makeSubtitleSizeRow(AppThemeController* controller);

// Debug tools and the server environment ("developer").
class DeveloperSection : public ControllerSection {
  Q_OBJECT
 public:
  using ControllerSection::ControllerSection;
  static QWidget* make(AppThemeController* controller);

 protected:
  QWidget* build() override;
};

// The version (eight quick taps unlock the developer entry) and the update check ("about").
class AboutSection : public QWidget {
  Q_OBJECT
 public:
  using Clock = std::function<QDateTime()>;
  AboutSection(AppThemeController* controller, AppUpdateService* updates,
               QWidget* parent = nullptr);
  // The local time taps are measured with (tests use a fake clock).
  static void setClockForTesting(Clock clock);
  // One tap on the version.
  void tapVersion();
  int tapCount() const { return taps_; }

 private:
  QPointer<AppThemeController> controller_;
  int taps_ = 0;
  std::optional<QDateTime> lastTap_;
};

}  // namespace cdl
