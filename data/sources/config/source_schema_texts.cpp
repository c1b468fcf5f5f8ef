#include "data/sources/config/source_schema_texts.h"

namespace cdl {

QString sourceSchemaText(SourceSchemaText id, const QString& language) {
  Q_UNUSED(language);  // English only until the localisation tables land
  switch (id) {
    case SourceSchemaText::Folder: return QStringLiteral("Folder");
    case SourceSchemaText::Address: return QStringLiteral("Address");
    case SourceSchemaText::Username: return QStringLiteral("Username");
    case SourceSchemaText::Password: return QStringLiteral("Password");
    case SourceSchemaText::Workgroup: return QStringLiteral("Workgroup (optional)");
    case SourceSchemaText::ServerAddress: return QStringLiteral("Server address");
    // The same in every language.
    case SourceSchemaText::AccessKeyId: return QStringLiteral("Access Key ID");
    case SourceSchemaText::SecretAccessKey: return QStringLiteral("Secret Access Key");
    case SourceSchemaText::Region: return QStringLiteral("Region (optional)");
    case SourceSchemaText::Server: return QStringLiteral("Server");
    case SourceSchemaText::DeviceDescriptionUrl: return QStringLiteral("Device description URL");
    case SourceSchemaText::EnterPrefix: return QStringLiteral("Please enter ");
    case SourceSchemaText::EnterSuffix: return QStringLiteral(".");
  }
  return {};
}

}  // namespace cdl
