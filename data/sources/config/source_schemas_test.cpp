/*
 * Checks the manifests of several source kinds and the order of the two validation stages.
 * Validation is observed through its error text, since the wording shows whether the model or the
 * schema refused the configuration.
 */
#include "data/sources/config/source_schemas.h"

#include "core/util/format_error.h"

#include <gtest/gtest.h>

namespace cdl {
namespace {

// Gives the error text, or an empty string when the configuration passes; other exception types go
// through and fail the test.
QString message(const SourceConfig& config) {
  try {
    SourceSchemas::validate(config);
    return {};
  } catch (const FormatError& e) {
    return e.message();
  }
}

TEST(SourceSchemas, ManifestsListCapabilitiesAndFieldsInOrder) {
  EXPECT_EQ(SourceSchemas::forKind(SourceKind::dlna).capabilities,
            (QStringList{"source.browse", "source.resolve"}));
  EXPECT_EQ(SourceSchemas::forKind(SourceKind::plex).capabilities,
            (QStringList{"source.browse", "source.resolve", "source.attachments", "metadata.lookup",
                         "search.media"}));
  EXPECT_EQ(SourceSchemas::forKind(SourceKind::smb).capabilities,
            (QStringList{"source.browse", "source.resolve", "source.attachments", "source.write"}));
  PluginManifest s3 = SourceSchemas::forKind(SourceKind::s3);
  EXPECT_EQ(s3.id, "source.s3");
  EXPECT_EQ(s3.name, "S3");
  EXPECT_EQ(s3.version, "1.0.0");
  QStringList fields;
  // Flattens a field to key|label|type|required, where the type is the enum's number: 0 for text,
  // 1 for secret.
  for (const auto& f : s3.configSchema.fields)
    fields << QStringLiteral("%1|%2|%3|%4").arg(f.key, f.label).arg(int(f.type)).arg(f.required);
  EXPECT_EQ(fields, (QStringList{"address|Server address|0|1", "username|Access Key ID|0|0",
                                 "secret|Secret Access Key|1|0", "domain|Region (optional)|0|0"}));
  EXPECT_TRUE(SourceSchemas::forKind(SourceKind::onedrive).configSchema.fields.isEmpty());
  EXPECT_EQ(SourceSchemas::forKind(SourceKind::local).configSchema.fields.first().type,
            ConfigFieldType::directory);
  EXPECT_EQ(SourceSchemas::forKind(SourceKind::local).name, "Local folder");
}

TEST(SourceSchemas, ModelChecksRunFirstThenRequiredFields) {
  SourceConfig sftp;
  sftp.id = "s";
  sftp.kind = SourceKind::sftp;
  sftp.name = "n";
  sftp.address = "sftp://host/home";
  // This wording is the model's; the schema check would have said "Please enter Username." from
  // the field label.
  EXPECT_EQ(message(sftp), "Please enter the SFTP username.");
  sftp.username = "me";
  EXPECT_EQ(message(sftp), "");  // the secret is never required here
  sftp.address = " ";
  EXPECT_EQ(message(sftp), "Please enter an address.");

  SourceConfig cloud;
  cloud.id = "c";
  cloud.kind = SourceKind::dropbox;
  cloud.name = "";
  cloud.address = "dropbox://account";
  // Dropbox has no schema fields, so the model's checks decide alone, and they accept an empty
  // name.
  EXPECT_EQ(message(cloud), "");
}

}  // namespace
}  // namespace cdl
