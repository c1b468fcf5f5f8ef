#include "data/sources/common/source_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

constexpr auto kSourceTexts = makeTextTable<SourceText>({
    {SourceText::LocalFolderLabel, "Local folder", "本地文件夹", "本機資料夾"},
    {SourceText::JianguoyunLabel, "Jianguoyun", "坚果云", "堅果雲"},
    {SourceText::Cloud123Label, "123 Cloud Drive", "123 云盘", "123 雲端硬碟"},
    {SourceText::JianguoyunHelp,
     "Use your account and a third-party app password. The default WebDAV folder can be changed.",
     "使用账号和第三方应用密码，可调整默认 WebDAV 目录。",
     "使用帳號和第三方應用程式密碼，可調整預設 WebDAV 目錄。"},
    {SourceText::Cloud123Help,
     "Enable WebDAV in your 123 account first. Enter the exact URL and credentials supplied by "
     "the official console; availability depends on your plan.",
     "先确认 123 账号具备 WebDAV 权益，填写官方后台提供的地址和凭据；可用性取决于套餐。",
     "先確認 123 帳號具備 WebDAV 權益，填寫官方後台提供的位址和憑證；可用性取決於方案。"},
    {SourceText::UnknownFields,
     "The configuration contains unknown fields; the original must be kept."},
    {SourceText::MalformedRecord,
     "The configuration record is malformed; the original must be kept."},
    {SourceText::InvalidAddress,
     "Enter a valid server address; put credentials in their own fields."},
    {SourceText::RemoteKindUnsupported,
     "Remote access currently supports Jellyfin, Emby, Plex and SMB."},
    {SourceText::RemoteProtocolMismatch,
     "The remote service protocol does not match; SMB currently supports remote-only mode."},
    {SourceText::IncompatibleVersion,
     "Incompatible configuration version; it cannot be overwritten."},
    {SourceText::EnterAddress, "Please enter an address."},
    {SourceText::TimeoutConcurrencyRange,
     "Request timeout must be 1–120 seconds and concurrency 1–8."},
    {SourceText::ScopeCount,
     "Set at least one access scope; at most 100 scopes and 100 exclusions."},
    {SourceText::ScopeRelative,
     "Scopes and exclusions must be relative paths inside the root; .. and absolute paths are "
     "not allowed."},
    {SourceText::BrowseModeUnsupported, "This plugin does not support that browsing mode."},
    {SourceText::SearchIndexingUnsupported,
     "This plugin does not provide search or background indexing yet."},
    {SourceText::LibraryFolderPolicies, "Library sources do not support folder policies yet."},
    {SourceText::ChooseLocalFolder, "Please choose a local folder."},
    {SourceText::RelativeSegments, "The address cannot contain relative path segments."},
    {SourceText::SmbPort, "SMB uses the standard port 445: smb://host/share/optional-folder."},
    {SourceText::EnterUserIdPrefix, "Please enter the "},
    {SourceText::EnterUserIdSuffix, " user ID."},
    {SourceText::EnterSftpUsername, "Please enter the SFTP username."},
});
static_assert(kSourceTexts.covers(SourceText::EnterSftpUsername));

}  // namespace

QString sourceText(SourceText id, const QString& language) {
  return kSourceTexts.text(id, textLanguageFromCode(language));
}

}  // namespace cdl
