/*
 * Holds the form labels and message parts of the source manifests in English, Simplified Chinese
 * and Traditional Chinese. The lookup turns the language code into a table column and returns the
 * text for the id. The table is built at compile time.
 */
#include "data/sources/config/source_schema_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

// Columns are id, English, Simplified and Traditional Chinese. EnterPrefix and EnterSuffix enclose
// a field label, so the English prefix ends in a space ("Please enter " + "Address" + ".") and the
// Chinese ones do not.
constexpr auto kSourceSchemaTexts = makeTextTable<SourceSchemaText>({
    {SourceSchemaText::Folder, "Folder", "文件夹", "資料夾"},
    {SourceSchemaText::Address, "Address", "地址", "位址"},
    {SourceSchemaText::Username, "Username", "用户名", "使用者名稱"},
    {SourceSchemaText::Password, "Password", "密码", "密碼"},
    {SourceSchemaText::Workgroup, "Workgroup (optional)", "工作组（可选）", "工作群組（選填）"},
    {SourceSchemaText::ServerAddress, "Server address", "服务器地址", "伺服器位址"},
    // The key names of the storage service read the same in every language.
    {SourceSchemaText::AccessKeyId, "Access Key ID", "Access Key ID", "Access Key ID"},
    {SourceSchemaText::SecretAccessKey, "Secret Access Key", "Secret Access Key",
     "Secret Access Key"},
    {SourceSchemaText::Region, "Region (optional)", "区域（可选）", "區域（選填）"},
    {SourceSchemaText::Server, "Server", "服务器", "伺服器"},
    {SourceSchemaText::DeviceDescriptionUrl, "Device description URL", "设备描述 URL",
     "裝置描述 URL"},
    {SourceSchemaText::EnterPrefix, "Please enter ", "请输入", "請輸入"},
    {SourceSchemaText::EnterSuffix, ".", "。", "。"},
});
// EnterSuffix is the last enumerator, so a text added behind it has to be named here instead.
static_assert(kSourceSchemaTexts.covers(SourceSchemaText::EnterSuffix));

}  // namespace

QString sourceSchemaText(SourceSchemaText id, const QString& language) {
  return kSourceSchemaTexts.text(id, textLanguageFromCode(language));
}

}  // namespace cdl
