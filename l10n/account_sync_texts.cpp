/*
 * Holds the wording of the sharing and sync page as a constant table and hands out single texts by
 * id and language. A call with a widget first asks AppLocalizations for the locale name that
 * applies there, then goes on to the overload that takes the name, which looks the id up in the
 * table. The service count follows the same path after choosing between two rows. No text or
 * locale is remembered between calls, so a string obtained earlier keeps its old language until
 * the caller asks again.
 */
#include "l10n/account_sync_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// Ties one id to its wording in three languages. The pointers refer to string literals, which last
// for the whole program, so a row owns nothing. The table fills rows by position: two swapped text
// cells would still compile and show the wrong language.
struct AccountSyncTextRow {
  // Key of the row. A lookup gets only this id and a locale name, so a new enumerator needs a row
  // of its own, and a repeated id would leave two rows competing for one lookup.
  AccountSyncText id;
  // Some cells are pieces, not sentences. SyncFailedPrefix ends with an open bracket and
  // SyncFailedSuffix starts with the closing one, so they read properly only as a pair with a
  // detail between them. UploadingCatalog ends in a colon and a blank; trimming it would glue the
  // next word to the colon.
  const char* en;
  // Has to carry the same %1 and %2 markers as the English cell, because a caller fills them
  // without knowing which language was picked. SharedCounts filled with 4 and then 120 gives
  // "Shared sources 4 · Resources 120" in English and "共享来源 4 · 资源 120" here.
  const char* hans;
  // Written out even where it equals the Simplified cell, as in SyncNow. Equal wording does not
  // make ids interchangeable: ViewingGroups and WatchGroup read the same in both Chinese columns
  // but differ in English.
  const char* hant;
};

using AST = AccountSyncText;

// clang-format off
const AccountSyncTextRow kAccountSyncTextRows[] = {
    {AST::SharingSync, "Sharing & Sync", "共享与同步", "共享與同步"},
    {AST::ViewingGroups, "Viewing groups", "观看组", "觀看群組"},
    {AST::DevicesPairing, "Devices and pairing", "设备与配对", "裝置與配對"},
    {AST::SharedMedia, "Shared media", "共享媒体", "共享媒體"},
    {AST::SharedSources, "Shared sources", "共享来源", "共享來源"},
    {AST::ResourcesHistory, "Resources and watch history", "资源与观看记录", "資源與觀看紀錄"},
    {AST::ConnectorsRemote, "Connectors and remote access", "Connector 与远程访问", "Connector 與遠端存取"},
    {AST::MediaServices, "Media services", "媒体服务", "媒體服務"},
    {AST::ConnectionDiagnostics, "Connection details and diagnostics", "连接详情与诊断", "連線詳細資料與診斷"},
    {AST::SyncPreferences, "Sync and preferences", "同步与偏好设置", "同步與偏好設定"},
    {AST::AccountRecovery, "Account and recovery", "账户与恢复", "帳戶與復原"},
    {AST::NoRecords, "No shared records yet.", "还没有共享记录。", "還沒有共享紀錄。"},
    {AST::UploadingCatalog, "Uploading media catalog: ", "正在上传媒体目录：", "正在上傳媒體目錄："},
    {AST::SyncFailedPrefix, "Sync could not finish (", "同步未能完成（", "同步未能完成（"},
    {AST::SyncFailedSuffix, "). Cached data is retained.", "）。已保留缓存数据。", "）。已保留快取資料。"},
    {AST::AlreadyLinked,
     "This account or space is already linked. Use the existing space; data from different spaces is not merged automatically.",
     "此账户或空间已关联。请使用现有空间；不同空间的数据不会自动合并。",
     "此帳戶或空間已連結。請使用現有空間；不同空間的資料不會自動合併。"},
    {AST::SignInAgain, "Sign in again to restore this device", "重新登录以恢复此设备", "重新登入以復原此裝置"},
    {AST::Invitation, "Create or join a space to share media and watch history. No email needed.",
     "创建或加入空间，即可共享媒体和观看记录，无需电子邮件。",
     "建立或加入空間，即可共享媒體和觀看紀錄，無需電子郵件。"},
    {AST::DeviceRole, "This device’s role", "此设备的角色", "此裝置的角色"},
    {AST::FamilyWatching, "Family watching", "家庭观看", "家庭觀看"},
    {AST::MediaConnections, "Media and connections", "媒体与连接", "媒體與連線"},
    {AST::SpaceSettings, "Space settings", "空间设置", "空間設定"},
    {AST::DefaultWatchGroup, "Default watch group", "默认观看组", "預設觀看群組"},
    {AST::WatchGroup, "Watch group", "观看组", "觀看群組"},
    {AST::SharedCounts, "Shared sources %1 · Resources %2", "共享来源 %1 · 资源 %2", "共享來源 %1 · 資源 %2"},
    {AST::SyncEnabled, "Space sync enabled", "空间同步已启用", "空間同步已啟用"},
    {AST::SyncPaused, "Space sync paused", "空间同步已暂停", "空間同步已暫停"},
    {AST::BindConnector, "Bind a Connector", "绑定 Connector", "綁定 Connector"},
    {AST::SpaceDetails, "Space details", "空间详情", "空間詳細資料"},
    {AST::SpaceId, "Space ID", "空间 ID", "空間 ID"},
    {AST::Refresh, "Refresh", "刷新", "重新整理"},
    {AST::LinkedEmail, "Linked email", "关联的电子邮件", "連結的電子郵件"},
    {AST::NotLinked, "Not linked", "未关联", "未連結"},
    {AST::Roles, "Roles", "角色", "角色"},
    {AST::RoleCounts, "Admins %1 · Members %2", "管理员 %1 · 成员 %2", "管理員 %1 · 成員 %2"},
    {AST::EndToEndKey, "End-to-end key", "端到端密钥", "端對端金鑰"},
    {AST::KeyNotSetUp, "Not set up", "未设置", "未設定"},
    {AST::KeyRecoverable, "Established · recoverable with the recovery key", "已建立 · 可用恢复密钥恢复",
     "已建立 · 可用復原金鑰復原"},
    {AST::KeyEstablished, "Established", "已建立", "已建立"},
    {AST::RecoveryKeyVersion, "Recovery key version", "恢复密钥版本", "復原金鑰版本"},
    {AST::Resources, "Resources", "资源", "資源"},
    {AST::BoundConnectors, "Bound Connectors", "已绑定的 Connector", "已綁定的 Connector"},
    {AST::NoConnector, "No Connector is bound to this Space.", "此空间尚未绑定 Connector。",
     "此空間尚未綁定 Connector。"},
    {AST::ServiceCountOne, "1 service", "1 个服务", "1 個服務"},
    {AST::ServiceCountOther, "%1 services", "%1 个服务", "%1 個服務"},
    {AST::NoServices, "No media services yet.", "还没有媒体服务。", "還沒有媒體服務。"},
    {AST::Administrator, "Administrator", "管理员", "管理員"},
    {AST::FamilyMember, "Family member", "家庭成员", "家庭成員"},
    {AST::RoleUnknown, "Not confirmed — sync to check", "未确认 — 同步后查看", "未確認 — 同步後查看"},
    {AST::StatusEnabled, "Enabled", "已启用", "已啟用"},
    {AST::StatusDisabled, "Disabled", "已停用", "已停用"},
    {AST::AccountEmail, "Account email", "账户电子邮件", "帳戶電子郵件"},
    {AST::SignOut, "Sign out", "退出登录", "登出"},
    {AST::SyncSpace, "Sync space", "同步空间", "同步空間"},
    {AST::EmailLinked, "Email account linked", "已关联电子邮件账户", "已連結電子郵件帳戶"},
    {AST::LinkEmail, "Link an email account", "关联电子邮件账户", "連結電子郵件帳戶"},
    {AST::LinkEmailHint, "Link an email to access this space with it.", "关联电子邮件后可用它访问此空间。",
     "連結電子郵件後可用它存取此空間。"},
    {AST::RecoveryKey, "Recovery key", "恢复密钥", "復原金鑰"},
    {AST::Disconnect, "Disconnect this space", "断开此空间", "中斷此空間"},
    {AST::DisconnectMessage,
     "Keep your recovery key before leaving. This device will lose sync and remote access, and this space's media sources, watch history and settings will be removed from it. What this device had before joining comes back.",
     "离开前请保存好恢复密钥。此设备将失去同步和远程访问，此空间的媒体来源、观看记录和设置将从此设备移除。此设备加入前的内容会恢复。",
     "離開前請保存好復原金鑰。此裝置將失去同步和遠端存取，此空間的媒體來源、觀看紀錄和設定將從此裝置移除。此裝置加入前的內容會恢復。"},
    {AST::Cancel, "Cancel", "取消", "取消"},
    {AST::SyncDescription,
     "Network sources on this device (SMB, WebDAV, FTP, SFTP) join the space automatically and their scanned media is uploaded. Existing local watch records are not imported automatically.",
     "此设备上的网络来源（SMB、WebDAV、FTP、SFTP）会自动加入空间，并上传其扫描到的媒体。现有的本地观看记录不会自动导入。",
     "此裝置上的網路來源（SMB、WebDAV、FTP、SFTP）會自動加入空間，並上傳其掃描到的媒體。現有的本機觀看紀錄不會自動匯入。"},
    {AST::WaitingUpload, "Waiting to upload", "等待上传", "等待上傳"},
    {AST::SyncNow, "Sync now", "立即同步", "立即同步"},
    {AST::EnableSync, "Enable space sync", "启用空间同步", "啟用空間同步"},
    {AST::PauseSync, "Pause sync", "暂停同步", "暫停同步"},
    {AST::KeyMissing, "Passwords are not synced to this device yet", "密码尚未同步到此设备",
     "密碼尚未同步到此裝置"},
    {AST::KeyMissingHint, "Approve password sync from a device holding the space key.",
     "请在持有空间密钥的设备上批准密码同步。", "請在持有空間金鑰的裝置上核准密碼同步。"},
    {AST::GetFromDevice, "Get from another device", "从其他设备获取", "從其他裝置取得"},
    {AST::ProgressUploads, "Playback progress uploads", "播放进度上传", "播放進度上傳"},
    {AST::ProgressUploadsHint, "Playback progress only. Catalog upload progress appears at the top.",
     "仅限播放进度。目录上传进度显示在顶部。", "僅限播放進度。目錄上傳進度顯示在頂端。"},
    {AST::ProgressQueuedHint, "Uploads automatically when connected.", "连接后自动上传。", "連線後自動上傳。"},
    {AST::WaitingRegistration, "Waiting for media registration", "等待媒体登记", "等待媒體登記"},
    {AST::WaitingRegistrationHint, "Queued automatically once the resource is registered.",
     "资源登记后自动排队。", "資源登記後自動排入佇列。"},
};
// clang-format on

}  // namespace

QString accountSyncText(AccountSyncText id, const QString& localeName) {
  // The cell comes back with its markers unfilled: RoleCounts still contains %1 and %2, and the
  // caller has to apply arg() for both.
  return textTableCell(kAccountSyncTextRows, id, localeName);
}

// Takes its arguments in the opposite order to the overload above. The scoped enum converts to
// neither a pointer nor a string, so mixing the two up does not compile.
QString accountSyncText(const QWidget* context, AccountSyncText id) {
  return accountSyncText(id, AppLocalizations::of(context).localeName());
}

// A count of 1 takes a text with the digit already in it, so arg() is applied only to the other
// form: 0 gives "0 services" and 1200 gives "1200 services", without a thousands separator because
// the marker is %1 and not %L1. A language with more plural forms would need further rows and a
// further choice here.
QString accountSyncServiceCount(const QWidget* context, qint64 count) {
  // English (and the Chinese forms, which have no plural) use "one" only for exactly 1.
  return count == 1 ? accountSyncText(context, AST::ServiceCountOne)
                    : accountSyncText(context, AST::ServiceCountOther).arg(count);
}

}  // namespace cdl
