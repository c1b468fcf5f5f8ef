#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the speech-recognition settings section and the HTTP speech service page. Each has an
// English, a Simplified and a Traditional Chinese form (speech_settings_texts.cpp).
enum class SpeechSettingsText {
  Recognition,
  Online,
  OnlineDescription,
  OnDevice,
  OnDeviceDescription,
  CustomApi,
  CustomApiDescription,
  Models,
  ModelsDescription,
  DownloadFailed,
  ImportFailed,
  DownloadingPrefix,  // "Downloading "
  Of,                 // " / "
  InstalledInUse,
  Installed,
  NotInstalled,
  Cancel,
  Remove,
  Use,
  Download,
  ImportModel,
  AddService,
  EditService,
  ServiceDescription,
  Protocol,
  ProtocolOpenAi,
  ProtocolCinderlux,
  Name,
  ServiceUrl,
  AccessToken,
  Model,
  Language,
  AllowHttp,
  AllowHttpDescription,
  Saved,
  Save,
  UrlError,
  ModelLanguageError,
  ImportDialogTitle,
  // Without a download origin: models come only from an imported file.
  OnDeviceDescriptionImport,
  ModelsDescriptionImport,
  // Why on-device recognition cannot run on this device.
  EngineNoCpuCode,
  EngineCpuCodeUnloadable,
  EngineLibraryPathUnknown,
  EngineMissing,
};

QString speechSettingsText(SpeechSettingsText id, const QString& localeName);
// The text in the language of the root view above context.
QString speechSettingsText(const QWidget* context, SpeechSettingsText id);

}  // namespace cdl
