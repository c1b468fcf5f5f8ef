#pragma once

#include <QString>

namespace cdl {

// User texts of the source manifests.
enum class SourceSchemaText {
  Folder,
  Address,
  Username,
  Password,
  Workgroup,
  ServerAddress,
  AccessKeyId,
  SecretAccessKey,
  Region,
  Server,
  DeviceDescriptionUrl,
  EnterPrefix,
  EnterSuffix,
};

// The text in the given language ("en", "zh-Hans", "zh-Hant"); empty means the current one.
QString sourceSchemaText(SourceSchemaText id, const QString& language = {});

}  // namespace cdl
