#pragma once

#include <QCoroTask>
#include <QPointer>
#include <memory>
#include <optional>

#include "capabilities/speech/asr_backend_config.h"
#include "l10n/speech_settings_texts.h"
#include "ui/adaptive/app_page.h"

namespace cdl {

class AsrBackendRegistry;
class SecretController;
class SecretInput;

// Adds a custom speech service reached over HTTP (no config) or edits or removes one. Saving
// stores it in the registry, makes it the default backend and closes the page; a refused input
// keeps the page open with the user's input and the reason in the status line. The stored token
// never comes back into the form: its field shows "Saved" as the placeholder while one is stored,
// and an untouched field keeps it.
class AsrHttpServiceSettingsPage : public AppPage {
  Q_OBJECT
 public:
  static constexpr const char* kDefaultModel = "whisper-large-v3";
  static constexpr const char* kDefaultLanguage = "auto";

  AsrHttpServiceSettingsPage(std::shared_ptr<AsrBackendRegistry> registry,
                             std::optional<AsrBackendConfig> config, QWidget* parent = nullptr);
  ~AsrHttpServiceSettingsPage() override;

  bool editing() const { return config_.has_value(); }
  // The status line's error, in the window's language; absent when there is none.
  std::optional<QString> errorText() const;
  // Absent until the check for a stored token has answered (adding: false at once).
  std::optional<bool> tokenStored() const { return tokenStored_; }
  bool busy() const { return busy_; }

 signals:
  // After every rebuild (tests wait on it).
  void rebuilt();

 private:
  QCoro::Task<void> checkToken();
  QCoro::Task<void> save();
  QCoro::Task<void> removeService();
  void close();
  void rebuild();
  QWidget* build();
  QWidget* field(const QString& label, QWidget* control, const QString& name);
  QWidget* buildActions();
  void refreshActions();

  std::shared_ptr<AsrBackendRegistry> registry_;
  std::optional<AsrBackendConfig> config_;
  QString protocol_;
  QString name_;
  QString url_;
  QString model_;
  QString language_;
  bool insecure_ = false;
  SecretController* token_;
  QPointer<SecretInput> tokenInput_;
  std::optional<SpeechSettingsText> error_;
  std::optional<bool> tokenStored_;
  bool busy_ = false;
  QWidget* content_ = nullptr;
  QPointer<QWidget> actions_;
};

}  // namespace cdl
