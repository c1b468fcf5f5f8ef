/*
 * Supplies the wording of the sources list in three languages, one text per call. A constant table
 * ties an id to its English, Simplified and Traditional Chinese strings. The function that takes a
 * locale name reads the table through textTableCell; the overload that takes a widget first gets
 * the locale name from AppLocalizations and then calls it. The count helper sits on top of both
 * and picks a singular or plural text. Nothing here changes at run time, so calls need no order.
 * Apart from the count helper's result, texts with numbered markers come back unfilled and the
 * caller applies QString::arg.
 */
#include "l10n/source_page_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// Rows fill this struct by position, so the braces must keep the order id, English, Simplified,
// Traditional. Swapping the two Chinese strings would still compile and show the wrong script. A
// row cut short can compile too and leaves its last pointers null, so write all three strings even
// where two are equal, as for Cancel.
struct SourcePageRow {
  SourcePageText id;
  // A marker must stand for the same value in all three languages, because the caller fills it
  // without knowing which column was chosen. DisableText, for example, has the playing count as %1
  // and the request count as %2 in each of them.
  const char* en;
  const char* hans;
  // Not a character-by-character conversion of hans: Restore, for instance, uses a different word
  // in the two columns, so both need their own translation.
  const char* hant;
};

using SPT = SourcePageText;

// clang-format off
const SourcePageRow kSourcePageRows[] = {
    {SPT::ActionsFor, "Actions for %1", "%1 的操作", "%1 的操作"},
    {SPT::HiddenSources, "Hidden sources", "已隐藏的来源", "已隱藏的來源"},
    {SPT::NoHiddenSources, "No hidden sources", "没有隐藏的来源", "沒有隱藏的來源"},
    {SPT::Restore, "Restore", "恢复", "還原"},
    {SPT::Disabled, "Disabled", "已停用", "已停用"},
    {SPT::ConnectionFailed, "Connection failed", "连接失败", "連線失敗"},
    {SPT::Ready, "Ready", "就绪", "就緒"},
    {SPT::AwaitingVerification, "Awaiting verification", "等待验证", "等待驗證"},
    {SPT::NoCredentialsRequired, "No credentials required", "无需凭据", "無需憑證"},
    {SPT::SignInRequired, "Sign-in required", "需要登录", "需要登入"},
    {SPT::CredentialsSaved, "Credentials saved · Not verified", "凭据已保存 · 未验证",
     "憑證已儲存 · 未驗證"},
    {SPT::TokenExpiring, "Token expires within 7 days", "令牌将在 7 天内过期", "權杖將在 7 天內過期"},
    {SPT::TokenExpired, "Token expired", "令牌已过期", "權杖已過期"},
    {SPT::AuthenticationFailed, "Authentication failed · Update credentials", "认证失败 · 请更新凭据",
     "驗證失敗 · 請更新憑證"},
    {SPT::ConnectionVerified, "Connection verified", "连接已验证", "連線已驗證"},
    {SPT::ServiceRemoved, "Service removed", "服务已移除", "服務已移除"},
    {SPT::ServiceDisabled, "Service disabled", "服务已停用", "服務已停用"},
    {SPT::LanConnection, "LAN connection", "局域网连接", "區域網路連線"},
    {SPT::RemoteConnection, "Remote connection", "远程连接", "遠端連線"},
    {SPT::Title, "Sources", "媒体源", "媒體來源"},
    {SPT::AddConnection, "Add connection", "添加连接", "新增連線"},
    {SPT::BackToParent, "Back to parent folder", "返回上级文件夹", "返回上層資料夾"},
    {SPT::CouldNotAddSource, "Could not add the source. Check the connection and retry.",
     "无法添加来源，请检查连接后重试。", "無法新增來源，請檢查連線後重試。"},
    {SPT::ScanFailedRetained, "Scan failed. Indexed media is retained; you can retry.",
     "扫描失败，已索引的媒体会保留，可以重试。", "掃描失敗，已索引的媒體會保留，可以重試。"},
    {SPT::Retry, "Retry", "重试", "重試"},
    {SPT::LoadFailed, "Could not load sources. Try again.", "无法加载媒体源，请重试。",
     "無法載入媒體來源，請重試。"},
    {SPT::PlayFailed, "Could not play this file.", "无法播放此文件。", "無法播放此檔案。"},
    {SPT::ToggleFailed, "Could not change source status. Try again.", "无法更改来源状态，请重试。",
     "無法變更來源狀態，請重試。"},
    {SPT::DeleteFailed, "Could not delete the source. Try again.", "无法删除来源，请重试。",
     "無法刪除來源，請重試。"},
    {SPT::EmptyState, "Connect your storage. Organize your media.", "连接你的存储，整理你的媒体。",
     "連接你的儲存空間，整理你的媒體。"},
    {SPT::AddMediaSource, "Add media source", "添加媒体源", "新增媒體來源"},
    {SPT::SourceSetupRequired, "Source setup required", "需要设置来源", "需要設定來源"},
    {SPT::NoBrowsableMedia, "No browsable media in this folder.", "此文件夹中没有可浏览的媒体。",
     "此資料夾中沒有可瀏覽的媒體。"},
    {SPT::LoadMore, "Load more", "加载更多", "載入更多"},
    {SPT::FromConnector, "From Connector", "来自 Connector", "來自 Connector"},
    {SPT::FromConnectorCount, "From Connector (%1)", "来自 Connector (%1)", "來自 Connector (%1)"},
    {SPT::SyncSources, "Sync sources", "同步来源", "同步來源"},
    {SPT::SyncSpace, "Sync space", "同步空间", "同步空間"},
    {SPT::SyncFailedNote, "Could not sync. Your last successful source list is retained.",
     "无法同步，已保留上次成功的来源列表。", "無法同步，已保留上次成功的來源列表。"},
    {SPT::CatalogUnreadable, "The Connector's source list could not be read: %1",
     "无法读取 Connector 的来源列表：%1", "無法讀取 Connector 的來源列表：%1"},
    {SPT::DiscoveredNote, "Discovered automatically. Sign in to choose a folder.",
     "已自动发现，登录后选择文件夹。", "已自動發現，登入後選擇資料夾。"},
    {SPT::SignInAndConnect, "Sign in and connect", "登录并连接", "登入並連線"},
    {SPT::HideOnDevice, "Hide on this device", "在此设备上隐藏", "在此裝置上隱藏"},
    {SPT::HideText,
     "This hides the source from this list. Login and folders are kept, and existing home content "
     "remains available. Disable the connection to stop using it.",
     "这会把来源从此列表中隐藏。登录和文件夹会保留，首页已有内容仍可使用。如需停止使用，请停用连接。",
     "這會把來源從此列表中隱藏。登入和資料夾會保留，首頁既有內容仍可使用。如需停止使用，請停用連線。"},
    {SPT::Cancel, "Cancel", "取消", "取消"},
    {SPT::FileSourcesCount, "%1 file sources", "%1 个文件源", "%1 個檔案來源"},
    {SPT::FileSourcesCountOne, "1 file source", "1 个文件源", "1 個檔案來源"},
    {SPT::Rescan, "Rescan", "重新扫描", "重新掃描"},
    {SPT::AddFolder, "Add folder", "添加文件夹", "新增資料夾"},
    {SPT::AddFolderTo, "Add a folder to %1", "为 %1 添加文件夹", "為 %1 新增資料夾"},
    {SPT::BrowseFiles, "Browse files", "浏览文件", "瀏覽檔案"},
    {SPT::ConnectionSettings, "Connection settings", "连接设置", "連線設定"},
    {SPT::Edit, "Edit", "编辑", "編輯"},
    {SPT::Disable, "Disable", "停用", "停用"},
    {SPT::Enable, "Enable", "启用", "啟用"},
    {SPT::Delete, "Delete", "删除", "刪除"},
    {SPT::ClearDeviceConfiguration, "Clear device configuration", "清除设备配置", "清除裝置設定"},
    {SPT::DisableTitle, "Disable media source?", "停用媒体源？", "停用媒體來源？"},
    {SPT::DisableText,
     "%1 playing, %2 requests. New requests will be rejected. Current playback can finish. "
     "Configuration and favorites are kept.",
     "%1 个正在播放，%2 个请求。新的请求将被拒绝，当前播放可以继续完成。配置和收藏会保留。",
     "%1 個正在播放，%2 個請求。新的請求將被拒絕，目前播放可以繼續完成。設定和收藏會保留。"},
    {SPT::DeleteTitle, "Delete %1?", "删除 %1？", "刪除 %1？"},
    {SPT::DeleteText,
     "Removes this connection's configuration and credentials, and its %1 with "
     "everything they found (file records, playback progress, metadata). The original files on "
     "your storage are not touched. %2 playing items and %3 requests can finish before "
     "connections are released.",
     "将移除此连接的配置和凭据，以及它的 %1和它们找到的全部内容（文件记录、播放进度、影视信息）。"
     "存储中的原始文件不受影响。%2 个正在播放的项目和 %3 个请求可在连接释放前完成。",
     "將移除此連線的設定和憑證，以及它的 %1和它們找到的全部內容（檔案記錄、播放進度、影視資訊）。"
     "儲存空間中的原始檔案不受影響。%2 個正在播放的項目和 %3 個請求可在連線釋放前完成。"},
    {SPT::DeleteConnectorNote,
     "Only this device’s login and folder configuration is cleared. The Connector service remains "
     "published. This source will be hidden; restore it to set it up again.",
     "只会清除此设备上的登录和文件夹配置，Connector 服务仍会发布。此来源将被隐藏；恢复后可重新设置。",
     "只會清除此裝置上的登入和資料夾設定，Connector 服務仍會發布。此來源將被隱藏；還原後可重新設定。"},
    {SPT::ModeAutomatic, "Automatic: verified LAN, otherwise remote", "自动：已验证的局域网，否则远程",
     "自動：已驗證的區域網路，否則遠端"},
    {SPT::ModeLocalOnly, "LAN only", "仅局域网", "僅區域網路"},
    {SPT::ModeRemoteOnly, "Remote only", "仅远程", "僅遠端"},
    {SPT::RemoteOnlyNote,
     "This service currently uses remote access. SMB LAN switching requires a supported secure "
     "local transport.",
     "此服务目前使用远程访问。SMB 局域网切换需要受支持的安全本地传输。",
     "此服務目前使用遠端存取。SMB 區域網路切換需要受支援的安全本機傳輸。"},
    {SPT::Save, "Save", "保存", "儲存"},
    {SPT::PlaybackUnavailable, "Playback is unavailable on this platform.", "此平台无法播放。",
     "此平台無法播放。"},
    {SPT::KindLocalFolder, "Local folder", "本地文件夹", "本機資料夾"},
    {SPT::PresetJianguoyun, "Jianguoyun", "坚果云", "堅果雲"},
    {SPT::PresetCloud123, "123 Cloud Drive", "123 云盘", "123 雲端硬碟"},
};
// clang-format on

}  // namespace

// Depends on its arguments alone, so code without a widget can use it if it knows the locale name.
// The text is returned as stored: the English DeleteTitle is still "Delete %1?" until the caller
// puts in the title.
QString sourcePageText(SourcePageText id, const QString& localeName) {
  // The column is chosen inside textTableCell from localeName. There is no language test here, so
  // a change to which locale gets which column belongs in that shared helper.
  return textTableCell(kSourcePageRows, id, localeName);
}

// Takes the widget first and the id second, the reverse of the overload above. The result is a
// plain string in the language found at the time of the call, so a widget that keeps it has to ask
// again after a language change.
QString sourcePageText(const QWidget* context, SourcePageText id) {
  return sourcePageText(id, AppLocalizations::of(context).localeName());
}

// The result is a finished phrase that also fits into DeleteText as %1: three sources in English
// read "its 3 file sources with everything they found".
QString sourcePageFileSourceCount(const QWidget* context, qint64 count) {
  // Only exactly 1 takes this text, which has the number written into it and no marker, so arg is
  // not applied. Zero goes on to the plural form and gives "0 file sources"; 21 does too.
  if (count == 1) return sourcePageText(context, SourcePageText::FileSourcesCountOne);
  // The marker is a plain %1, not %L1, so arg writes the digits without group separators: 1200
  // gives "1200 file sources" in English.
  return sourcePageText(context, SourcePageText::FileSourcesCount).arg(count);
}

}  // namespace cdl
