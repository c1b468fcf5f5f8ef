/*
 * Keeps the user texts of the source model in three languages and returns one by its id. The table
 * is a compile-time constant, so there is nothing to initialise or lock before a lookup.
 * sourceText first turns the language code into the table's language value and then picks the text
 * of that id.
 */
#include "data/sources/common/source_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

// Each row gives the id, then English, Simplified Chinese and Traditional Chinese, in that order.
// Limits such as 1–120 seconds, 1–8 requests, 100 scopes and port 445 are written out as words
// here, so changing a limit elsewhere means editing all three strings. The user ID prompt is split
// in two: the spaces at the inner ends of the English halves belong to the sentence, and trimming
// them would join the words around the inserted name.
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
     "The configuration contains unknown fields; the original must be kept.",
     "配置包含未知字段，必须保留原始内容。", "設定包含未知欄位，必須保留原始內容。"},
    {SourceText::MalformedRecord,
     "The configuration record is malformed; the original must be kept.",
     "配置记录格式错误，必须保留原始内容。", "設定記錄格式錯誤，必須保留原始內容。"},
    {SourceText::InvalidAddress,
     "Enter a valid server address; put credentials in their own fields.",
     "请输入有效的服务器地址；凭据请填写在各自的字段中。",
     "請輸入有效的伺服器位址；憑證請填寫在各自的欄位中。"},
    {SourceText::RemoteKindUnsupported,
     "Remote access currently supports Jellyfin, Emby, Plex and SMB.",
     "远程访问目前支持 Jellyfin、Emby、Plex 和 SMB。",
     "遠端存取目前支援 Jellyfin、Emby、Plex 和 SMB。"},
    {SourceText::RemoteProtocolMismatch,
     "The remote service protocol does not match; SMB currently supports remote-only mode.",
     "远程服务协议不匹配；SMB 目前仅支持纯远程模式。",
     "遠端服務協定不符；SMB 目前僅支援純遠端模式。"},
    {SourceText::IncompatibleVersion,
     "Incompatible configuration version; it cannot be overwritten.", "配置版本不兼容，无法覆盖。",
     "設定版本不相容，無法覆寫。"},
    {SourceText::EnterAddress, "Please enter an address.", "请输入地址。", "請輸入位址。"},
    {SourceText::TimeoutConcurrencyRange,
     "Request timeout must be 1–120 seconds and concurrency 1–8.",
     "请求超时须为 1–120 秒，并发数须为 1–8。", "請求逾時須為 1–120 秒，並行數須為 1–8。"},
    {SourceText::ScopeCount,
     "Set at least one access scope; at most 100 scopes and 100 exclusions.",
     "请至少设置一个访问范围；最多 100 个范围和 100 个排除项。",
     "請至少設定一個存取範圍；最多 100 個範圍和 100 個排除項目。"},
    {SourceText::ScopeRelative,
     "Scopes and exclusions must be relative paths inside the root; .. and absolute paths are "
     "not allowed.",
     "范围和排除项必须是根目录内的相对路径，不允许使用 .. 和绝对路径。",
     "範圍和排除項目必須是根目錄內的相對路徑，不允許使用 .. 和絕對路徑。"},
    {SourceText::BrowseModeUnsupported, "This plugin does not support that browsing mode.",
     "此插件不支持该浏览模式。", "此外掛不支援該瀏覽模式。"},
    {SourceText::SearchIndexingUnsupported,
     "This plugin does not provide search or background indexing yet.",
     "此插件暂不提供搜索或后台索引。", "此外掛暫不提供搜尋或背景索引。"},
    {SourceText::LibraryFolderPolicies, "Library sources do not support folder policies yet.",
     "媒体库来源暂不支持文件夹策略。", "媒體庫來源暫不支援資料夾原則。"},
    {SourceText::ChooseLocalFolder, "Please choose a local folder.", "请选择本地文件夹。",
     "請選擇本機資料夾。"},
    {SourceText::RelativeSegments, "The address cannot contain relative path segments.",
     "地址不能包含相对路径片段。", "位址不能包含相對路徑片段。"},
    {SourceText::SmbPort, "SMB uses the standard port 445: smb://host/share/optional-folder.",
     "SMB 使用标准端口 445：smb://主机/共享/可选文件夹。",
     "SMB 使用標準連接埠 445：smb://主機/共用/選填資料夾。"},
    {SourceText::EnterUserIdPrefix, "Please enter the ", "请输入 ", "請輸入 "},
    {SourceText::EnterUserIdSuffix, " user ID.", " 用户 ID。", " 使用者 ID。"},
    {SourceText::EnterSftpUsername, "Please enter the SFTP username.", "请输入 SFTP 用户名。",
     "請輸入 SFTP 使用者名稱。"},
});
// Evaluated during compilation, so a false answer stops the build. The id named is the last one in
// the enum; when another is appended after it, name that one here instead.
static_assert(kSourceTexts.covers(SourceText::EnterSftpUsername));

}  // namespace

// The language is resolved on every call. A string that a caller has kept does not change with a
// later language switch, so ask again to get the new wording.
QString sourceText(SourceText id, const QString& language) {
  return kSourceTexts.text(id, textLanguageFromCode(language));
}

}  // namespace cdl
