#include "data/sources/config/source_schema_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

// English only until they are translated: the Chinese cells stay empty and show the English.
constexpr auto kSourceSchemaTexts = makeTextTable<SourceSchemaText>({
    {SourceSchemaText::Folder, "Folder"},
    {SourceSchemaText::Address, "Address"},
    {SourceSchemaText::Username, "Username"},
    {SourceSchemaText::Password, "Password"},
    {SourceSchemaText::Workgroup, "Workgroup (optional)"},
    {SourceSchemaText::ServerAddress, "Server address"},
    // The same in every language.
    {SourceSchemaText::AccessKeyId, "Access Key ID"},
    {SourceSchemaText::SecretAccessKey, "Secret Access Key"},
    {SourceSchemaText::Region, "Region (optional)"},
    {SourceSchemaText::Server, "Server"},
    {SourceSchemaText::DeviceDescriptionUrl, "Device description URL"},
    {SourceSchemaText::EnterPrefix, "Please enter "},
    {SourceSchemaText::EnterSuffix, "."},
});
static_assert(kSourceSchemaTexts.covers(SourceSchemaText::EnterSuffix));

}  // namespace

QString sourceSchemaText(SourceSchemaText id, const QString& language) {
  return kSourceSchemaTexts.text(id, textLanguageFromCode(language));
}

}  // namespace cdl
