#pragma once

#include <QString>

namespace cdl {

// User texts of the source manifests, in one place so the language can be chosen later.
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

QString sourceSchemaText(SourceSchemaText id, const QString& language = {});

}  // namespace cdl
