/*
 * Builds the manifest of a source kind, with its id, name, capabilities and form fields, and
 * checks a configuration against it. The check asks forKind for the fields, so marking a text
 * field as required in the table is enough to enforce it. Field keys are also looked up in the
 * JSON form of the configuration, which ties the table to SourceConfig::toJson.
 */
#include "data/sources/config/source_schemas.h"

#include "core/util/format_error.h"
#include "data/sources/config/source_schema_texts.h"

namespace cdl {

namespace {

// The label is resolved to the current language here, so a manifest keeps the language that was
// active when it was built.
ConfigField field(const char* key, SourceSchemaText label, ConfigFieldType type, bool required) {
  return ConfigField{QString::fromLatin1(key), sourceSchemaText(label), type, required};
}

// Kinds share keys but not labels: "secret" is a password for smb and a secret access key for s3,
// "domain" a workgroup or a region. Field order is the order in the manifest.
QList<ConfigField> fieldsFor(SourceKind kind) {
  using T = SourceSchemaText;
  using F = ConfigFieldType;
  switch (kind) {
    case SourceKind::onedrive:
    case SourceKind::dropbox:
    case SourceKind::baidu:
      return {};
    case SourceKind::local:
      return {field("address", T::Folder, F::directory, true)};
    case SourceKind::smb:
      return {field("address", T::Address, F::text, true),
              field("username", T::Username, F::text, false),
              field("secret", T::Password, F::secret, false),
              field("domain", T::Workgroup, F::text, false)};
    case SourceKind::webdav:
    case SourceKind::ftp:
      return {field("address", T::Address, F::text, true),
              field("username", T::Username, F::text, false),
              field("secret", T::Password, F::secret, false)};
    // Differs from webdav and ftp in that the username is required.
    case SourceKind::sftp:
      return {field("address", T::Address, F::text, true),
              field("username", T::Username, F::text, true),
              field("secret", T::Password, F::secret, false)};
    case SourceKind::s3:
      return {field("address", T::ServerAddress, F::text, true),
              field("username", T::AccessKeyId, F::text, false),
              field("secret", T::SecretAccessKey, F::secret, false),
              field("domain", T::Region, F::text, false)};
    case SourceKind::plex:
      return {field("address", T::Server, F::text, true)};
    case SourceKind::jellyfin:
    case SourceKind::emby:
      return {field("address", T::Address, F::text, true),
              field("username", T::Username, F::text, false)};
    case SourceKind::dlna:
      return {field("address", T::DeviceDescriptionUrl, F::text, true)};
  }
  return {};
}

// Strings are taken unquoted, because dump() would turn an empty one into two quote characters and
// it would pass as filled in. Other values use their JSON form, so the number 8 becomes "8".
QString schemaTextForm(const OrderedJson& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return QString::fromStdString(value.dump());
}

}  // namespace

PluginManifest SourceSchemas::forKind(SourceKind kind) {
  // Capabilities are appended in a fixed order; plex ends up with browse, resolve, attachments,
  // metadata.lookup and search.media.
  QStringList capabilities = {QStringLiteral("source.browse"), QStringLiteral("source.resolve")};
  if (kind != SourceKind::dlna) capabilities << QStringLiteral("source.attachments");
  if (kind == SourceKind::smb || kind == SourceKind::webdav || kind == SourceKind::sftp)
    capabilities << QStringLiteral("source.write");
  if (kind == SourceKind::jellyfin || kind == SourceKind::emby || kind == SourceKind::plex)
    capabilities << QStringLiteral("metadata.lookup") << QStringLiteral("search.media");
  PluginManifest manifest;
  manifest.version = QStringLiteral("1.0.0");
  manifest.configSchema.fields = fieldsFor(kind);
  manifest.id = QStringLiteral("source.") + source_kind::name(kind);
  manifest.name = source_kind::label(kind);
  manifest.capabilities = capabilities;
  return manifest;
}

void SourceSchemas::validate(const SourceConfig& config) {
  config.validate();
  const OrderedJson json = config.toJson();
  for (const auto& f : forKind(config.kind).configSchema.fields) {
    // A secret is passed over even if its field is marked as required.
    if (!f.required || f.type == ConfigFieldType::secret) continue;
    auto it = json.find(f.key.toStdString());
    const QString value = it == json.end() ? QString() : schemaTextForm(*it);
    // A missing key, a null and a text of blanks all count as empty.
    if (value.trimmed().isEmpty())
      throw FormatError(sourceSchemaText(SourceSchemaText::EnterPrefix) + f.label +
                        sourceSchemaText(SourceSchemaText::EnterSuffix));
  }
}

}  // namespace cdl
