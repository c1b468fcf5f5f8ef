#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "data/assistant/voice_config.h"

namespace cdl {
class AppText;
class SecretController;
class SecretInput;
class SettingsTextInput;
class SettingsSection;
}  // namespace cdl

namespace cdl::assistant {

class OpenAiVoiceTranscriber;

// The whisper group's form: Cloud (the platform's transcription) or Local import (endpoint,
// model and key of an OpenAI-compatible service), a connection test with a second of silence
// and Save. `onSaved` runs after a successful save (the plugin list's refresh); its failure is
// logged, the save stays reported as done.
class VoiceSettingsSection : public QWidget {
  Q_OBJECT
 public:
  explicit VoiceSettingsSection(VoiceSettings settings,
                                std::function<QCoro::Task<void>()> onSaved = {},
                                QWidget* parent = nullptr);
  ~VoiceSettingsSection() override;

  bool cloudTab() const { return cloudTab_; }
  bool activeCloud() const { return activeCloud_; }
  bool busy() const { return busy_; }
  const std::optional<QString>& message() const { return message_; }
  bool messageIsError() const { return messageIsError_; }
  OpenAiVoiceTranscriber& transcriber() const { return *transcriber_; }
  // The form's configuration: the shown tab, the cleaned endpoint, the trimmed model.
  VoiceConfig draft() const;

 Q_SIGNALS:
  // Shown state changed (tabs, message, busy).
  void refreshed();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void chooseTab(bool cloud);
  void edited();
  void refresh();
  QWidget* buildTabs();
  QWidget* buildMode();
  QWidget* buildActions();
  QCoro::Task<void> test();
  QCoro::Task<void> save();
  QCoro::Task<QString> keyForTest();
  void setMessage(const QString& text, bool error);

  VoiceSettings settings_;
  std::function<QCoro::Task<void>()> onSaved_;
  std::unique_ptr<OpenAiVoiceTranscriber> transcriber_;
  bool cloudTab_ = true;
  bool activeCloud_ = true;
  bool busy_ = false;
  bool testing_ = false;
  std::optional<QString> message_;
  bool messageIsError_ = false;
  SecretController* secret_;
  SettingsTextInput* endpoint_;
  SettingsTextInput* model_;
  SecretInput* key_;
  QWidget* tabs_ = nullptr;
  QWidget* mode_ = nullptr;
  SettingsSection* local_;
  AppText* hint_;
  QWidget* actions_ = nullptr;
  QWidget* tabsHost_;
  QWidget* modeHost_;
  QWidget* actionsHost_;
};

}  // namespace cdl::assistant
