#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the voice settings section, in English, Simplified and Traditional Chinese.
enum class VoiceSettingsText {
  Saved,
  SettingsFailed,
  TestSucceeded,
  MissingKey,
  Authentication,
  RateLimited,
  TestTimeout,
  TestFailed,
  Cloud,
  LocalImport,
  ModeTitle,
  CloudDescription,
  InUse,
  NotInUse,
  UploadDescription,
  EndpointRow,
  ModelRow,
  KeyRow,
  Hint,
  TestButton,
  Save,
  EnableCloud,
  EnableLocal,
  Testing,
  Saving,
  Modes,
};

QString voiceSettingsText(VoiceSettingsText id, const QString& localeName);
// The text in the language of the root view above context.
QString voiceSettingsText(const QWidget* context, VoiceSettingsText id);

}  // namespace cdl
