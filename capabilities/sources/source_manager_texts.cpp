/*
 * Holds the wording that the source manager shows to users and looks up one text by id and
 * language. The rows form a constant table built at compile time in an unnamed namespace, so other
 * files reach them through managerText. A call first turns the language code into a text language
 * and then takes that language's wording from the row of the id. Nothing here changes at run time,
 * so calls can come in any order. A new text needs both an enumerator in the header and a row in
 * the table.
 */
#include "capabilities/sources/source_manager_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

// Each row gives the id, then the English, Simplified Chinese and Traditional Chinese wording. The
// order matters: two swapped columns would still compile, since all three are plain string
// literals. Rows follow the order of the enum. Long texts are split into adjacent literals that
// the compiler joins, so the space before a split has to stay, as after "Enter it again". Limits
// and names are fixed parts of the wording, such as the 200 extensions or the .cinderlux- prefix,
// so when such a rule changes elsewhere, all three languages must be edited here.
constexpr auto kManagerTexts = makeTextTable<ManagerText>({
    {ManagerText::NotFound, "The media source does not exist or its configuration is incompatible.",
     "媒体源不存在或配置不兼容。", "媒體來源不存在或設定不相容。"},
    {ManagerText::AccountVerification, "Account verification required", "需要验证账号",
     "需要驗證帳號"},
    {ManagerText::Disabled, "The media source is disabled; its configuration is kept.",
     "媒体源已停用，配置已保留。", "媒體來源已停用，設定已保留。"},
    {ManagerText::PluginDisabled, "This plugin is disabled; instance settings are kept.",
     "此插件已停用，实例设置已保留。", "此外掛已停用，實例設定已保留。"},
    {ManagerText::TokenExpired, "The token has expired. Please update the credentials.",
     "令牌已过期，请更新凭据。", "權杖已過期，請更新憑證。"},
    {ManagerText::CredentialsUnavailable,
     "Credentials are unavailable. Sign in again or update them.",
     "凭据不可用，请重新登录或更新凭据。", "憑證無法使用，請重新登入或更新憑證。"},
    {ManagerText::SettingsChanged, "The instance settings changed. Please try again.",
     "实例设置已变更，请重试。", "實例設定已變更，請重試。"},
    {ManagerText::QueueFull, "Too many queued requests for this instance. Try again later.",
     "此实例排队的请求过多，请稍后再试。", "此實例排隊的請求過多，請稍後再試。"},
    {ManagerText::RequestTimedOut, "The request timed out.", "请求超时。", "請求逾時。"},
    {ManagerText::ConnectionTimedOut, "Connection timed out. Please try again.",
     "连接超时，请重试。", "連線逾時，請重試。"},
    {ManagerText::CannotReach,
     "Cannot reach the media source. Check the address, permissions and credentials.",
     "无法连接媒体源，请检查地址、权限和凭据。", "無法連線媒體來源，請檢查位址、權限和憑證。"},
    {ManagerText::InvalidPaging, "Invalid paging parameters.", "分页参数无效。", "分頁參數無效。"},
    {ManagerText::NoAttachments, "This source does not support reading attachments",
     "此媒体源不支持读取附属文件", "此媒體來源不支援讀取附屬檔案"},
    {ManagerText::NoMetadata, "This source does not support metadata lookup",
     "此媒体源不支持元数据查询", "此媒體來源不支援中繼資料查詢"},
    {ManagerText::KindChanged, "The source type cannot be changed while editing.",
     "编辑时不能更改媒体源类型。", "編輯時不能變更媒體來源類型。"},
    {ManagerText::EnterToken, "Please enter the access token.", "请输入访问令牌。",
     "請輸入存取權杖。"},
    {ManagerText::SecretDropped,
     "The saved password was removed because the server or username changed. Enter it again "
     "to sign in.",
     "服务器或用户名已更改，已删除保存的密码。请重新输入密码以登录。",
     "伺服器或使用者名稱已變更，已刪除儲存的密碼。請重新輸入密碼以登入。"},
    {ManagerText::AuthorizationExpired,
     "Authorization expired or was revoked. Please sign in again.",
     "授权已过期或被撤销，请重新登录。", "授權已過期或被撤銷，請重新登入。"},
    {ManagerText::ServiceTypeChanged, "Service type changed. Set up the connection again.",
     "服务类型已变更，请重新设置连接。", "服務類型已變更，請重新設定連線。"},
    {ManagerText::RemoteUnavailableInSpace,
     "This remote service is unavailable in the current Space. Check the service and refresh in "
     "Settings → Remote Access.",
     "当前空间中无法使用此远程服务。请检查服务，并在“设置 → 远程访问”中刷新。",
     "目前空間中無法使用此遠端服務。請檢查服務，並在「設定 → 遠端存取」中重新整理。"},
    {ManagerText::NoRouteYet, "Connector has not reported an available route yet.",
     "连接器尚未报告可用线路。", "連接器尚未回報可用線路。"},
    {ManagerText::KindUnsupported, "This source type is not available in this version.",
     "此版本暂不支持该媒体源类型。", "此版本暫不支援該媒體來源類型。"},
    {ManagerText::DraftConflict, "Reload the configuration before testing.",
     "请先重新加载配置再测试。", "請先重新載入設定再測試。"},
    {ManagerText::TestTimedOut, "Connection test timed out.", "连接测试超时。", "連線測試逾時。"},
    {ManagerText::TestFailed,
     "Connection test failed. Check the address, permissions and credentials.",
     "连接测试失败，请检查地址、权限和凭据。", "連線測試失敗，請檢查位址、權限和憑證。"},
    {ManagerText::InvalidSearch, "Invalid search or paging", "无效搜索或分页", "無效的搜尋或分頁"},
    {ManagerText::NoSearch, "This source does not support search", "此来源不支持搜索",
     "此來源不支援搜尋"},
    {ManagerText::NoWriting, "This source does not support writing.", "此媒体源不支持写入。",
     "此媒體來源不支援寫入。"},
    {ManagerText::NotWritable, "Target source is not writable.", "目标媒体源不可写入。",
     "目標媒體來源無法寫入。"},
    {ManagerText::WriteTimedOut,
     "Writing timed out. Temporary files starting with .cinderlux- may remain on the server.",
     "写入超时。服务器上可能留有以 .cinderlux- 开头的临时文件。",
     "寫入逾時。伺服器上可能留有以 .cinderlux- 開頭的暫存檔。"},
    {ManagerText::BadScanExtensions,
     "File extensions may contain only letters and digits, up to 200.",
     "文件后缀只能包含字母和数字，最多 200 个。", "副檔名只能包含字母和數字，最多 200 個。"},
    {ManagerText::BadArtworkLimit, "Unsupported image cache limit.", "不支持的图片缓存上限。",
     "不支援的圖片快取上限。"},
    {ManagerText::SignInRefused,
     "The server refused the sign-in. Check the user name and password.",
     "服务器拒绝登录，请检查用户名和密码。", "伺服器拒絕登入，請檢查使用者名稱和密碼。"},
    {ManagerText::StatusDisabled, "Disabled", "已禁用", "已停用"},
    {ManagerText::StatusReady, "Ready", "已就绪", "已就緒"},
    {ManagerText::StatusFailed, "Connection failed", "连接失败", "連線失敗"},
    {ManagerText::StatusInitialized, "Initialized · Awaiting connection check",
     "已初始化 · 待连接验证", "已初始化 · 待連線驗證"},
    {ManagerText::StatusSaved, "Saved · Applies on next access", "已保存 · 下次访问生效",
     "已儲存 · 下次存取生效"},
    {ManagerText::ConfigurationUnavailable,
     "The source settings cannot be opened. Check the disk and its permissions, then try again.",
     "无法打开媒体源设置。请检查磁盘及其权限后重试。",
     "無法開啟媒體來源設定。請檢查磁碟及其權限後重試。"},
    {ManagerText::LibraryUnavailable,
     "The media library cannot be opened. Check the disk and its permissions, then try again.",
     "无法打开媒体库。请检查磁盘及其权限后重试。", "無法開啟媒體庫。請檢查磁碟及其權限後重試。"},
});
// Runs at compile time, so a failure stops the build before a user could meet a missing text.
// LibraryUnavailable is the last enumerator of ManagerText; when another is appended after it,
// this argument has to move on to the new last one.
static_assert(kManagerTexts.covers(ManagerText::LibraryUnavailable));

}  // namespace

// The result is a finished string. A message that was stored earlier, such as the one
// createSourceProvider puts into its exception, keeps its wording when the language changes later.
QString managerText(ManagerText id, const QString& language) {
  // The language is worked out on every call and not remembered. StatusReady, for example, gives
  // 已就绪 for "zh-Hans" and 已就緒 for "zh-Hant".
  return kManagerTexts.text(id, textLanguageFromCode(language));
}

}  // namespace cdl
