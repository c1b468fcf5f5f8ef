#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the assistant's model settings form, in English, Simplified and Traditional Chinese.
enum class ModelSettingsText {
  ModeTabs,
  Cloud,
  LocalImport,
  CloudDescription,
  LocalDescription,
  InUse,
  NotInUse,
  FieldsTitle,
  FieldsDescription,
  Endpoint,
  ModelName,
  ApiKey,
  KeyStored,
  TestConnection,
  Save,
  EnableCloud,
  EnableLocal,
  Testing,
  Saving,
  Saved,
  ConnectionOk,
  ConnectionOkNoTools,
  InvalidSettings,
  KeyRequired,
  CloudUnreachable,
  UseLocalImport,
  Timeout,
  SaveFailed,
};

QString modelSettingsText(ModelSettingsText id, const QString& localeName);
// The text in the language of the root view above context.
QString modelSettingsText(const QWidget* context, ModelSettingsText id);

}  // namespace cdl
