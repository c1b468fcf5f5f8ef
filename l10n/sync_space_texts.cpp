/*
 * Turns a SyncSpaceText id into display text for the screens that set up, join, approve and
 * recover a sync space. The wording sits in one constant table with a row per id and a column per
 * language, and textTableCell picks the cell from the id and the locale name. Both public
 * overloads end in that lookup; the widget one first asks AppLocalizations for the locale name
 * that applies to its context. The compiler does not tie the enum to the table, so a new id needs
 * its row added by hand.
 */
#include "l10n/sync_space_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// Rows are filled by position, in the order id, en, hans, hant. The three texts share one type, so
// two swapped cells still compile and show the wrong language. A row that stops one cell short can
// compile too and leaves hant null.
struct SyncSpaceTextRow {
  SyncSpaceText id;
  // Time limits are plain words in the cells: Validity says 5 minutes and KeyCopied says 60
  // seconds in all three languages. A changed limit has to be carried into each of them.
  const char* en;
  // Some cells quote others. JoinInstruction names the SetupTitle and ConnectDevice labels, here
  // “同步空间 → 连接设备”, so renaming either label means editing the instruction in the same column.
  const char* hans;
  const char* hant;
};

using ST = SyncSpaceText;

// clang-format off
const SyncSpaceTextRow kSyncSpaceTextRows[] = {
    {ST::Failure,
     "Could not complete this step. Check your connection and key/code. If pairing expired or was rejected, request a new code.",
     "无法完成此步骤。请检查网络连接以及密钥或代码。如果配对已过期或被拒绝，请获取新代码。",
     "無法完成此步驟。請檢查網路連線以及金鑰或代碼。如果配對已過期或遭拒絕，請取得新代碼。"},
    {ST::CreateFailure,
     "Could not create the space. Check that this device is online, then try again.",
     "无法创建空间。请确认此设备已联网，然后重试。",
     "無法建立空間。請確認此裝置已連上網路，然後再試一次。"},
    {ST::PairingStartFailure,
     "Could not get a pairing code. Check that this device is online, then request a new code.",
     "无法获取配对代码。请确认此设备已联网，然后获取新代码。",
     "無法取得配對代碼。請確認此裝置已連上網路，然後取得新代碼。"},
    {ST::Cancel, "Cancel", "取消", "取消"},
    {ST::SetupTitle, "Sync space", "同步空间", "同步空間"},
    {ST::SetupIntro, "Create or join a space to share media and watch history. No email needed.",
     "创建或加入一个空间，以共享媒体和观看记录。无需电子邮件。",
     "建立或加入一個空間，以共享媒體和觀看紀錄。無需電子郵件。"},
    {ST::Loading, "Loading…", "正在加载…", "正在載入…"},
    {ST::CreateSpace, "Create a sync space", "创建同步空间", "建立同步空間"},
    {ST::CreateDescription,
     "Media sources and watch history already on this device move into the new space.",
     "此设备上已有的媒体源和观看记录会移入新空间。",
     "此裝置上既有的媒體來源和觀看紀錄會移入新空間。"},
    {ST::JoinNewDevice, "Join from a new device", "以新设备加入", "以新裝置加入"},
    {ST::JoinDescription,
     "This device's existing media sources and watch history stay out of the space and come back if you leave it.",
     "此设备现有的媒体源和观看记录不会进入空间，离开空间后会恢复。",
     "此裝置既有的媒體來源和觀看紀錄不會進入空間，離開空間後會恢復。"},
    {ST::RecoverWithKey, "Recover with a key", "使用密钥恢复", "使用金鑰復原"},
    {ST::UseEmail, "Use an email account instead", "改用电子邮件账户", "改用電子郵件帳戶"},
    {ST::Creating, "Creating your Space…", "正在创建你的空间…", "正在建立你的空間…"},
    {ST::Preparing, "Preparing this device for sync and remote access…",
     "正在为同步和远程访问准备此设备…", "正在為同步和遠端存取準備此裝置…"},
    {ST::JoinInstructionKeyOnly,
     "On a device that already syncs passwords, open “Sync space → Connect new device”, scan this QR code and approve. This device stays in the space either way.",
     "在已同步密码的设备上打开“同步空间 → 连接新设备”，扫描此二维码并批准。无论如何，此设备都会留在空间中。",
     "在已同步密碼的裝置上開啟「同步空間 → 連線新裝置」，掃描此 QR 碼並核准。無論如何，此裝置都會留在空間中。"},
    {ST::JoinInstruction,
     "On an existing device, open Sync space → Connect a device. Scan this QR code or enter the code below, then confirm there.",
     "在现有设备上打开“同步空间 → 连接设备”。扫描此二维码或输入下方代码，然后在该设备上确认。",
     "在現有裝置上開啟「同步空間 → 連線裝置」。掃描此 QR 碼或輸入下方代碼，然後在該裝置上確認。"},
    {ST::PairingQr, "Pairing QR code", "配对二维码", "配對 QR 碼"},
    {ST::SafetyCode, "Safety code %1", "安全码 %1", "安全碼 %1"},
    {ST::Validity, "Valid for 5 minutes. No data is shared until an existing device approves.",
     "5 分钟内有效。在现有设备批准之前不会共享任何数据。",
     "5 分鐘內有效。在現有裝置核准之前不會共享任何資料。"},
    {ST::PairingLinkNote,
     "If the other device cannot scan, paste this pairing link into its code field:",
     "如果另一台设备无法扫描，请将此配对链接粘贴到其代码栏中：",
     "如果另一台裝置無法掃描，請將此配對連結貼到其代碼欄位中："},
    {ST::NewCode, "Get a new code", "获取新代码", "取得新代碼"},
    {ST::ConnectDevice, "Connect a device", "连接设备", "連線裝置"},
    {ST::ApproveIntro,
     "Check that the device and code match. Approving gives this device access to this space’s data and remote media services.",
     "请确认设备和代码一致。批准后，该设备即可访问此空间的数据和远程媒体服务。",
     "請確認裝置和代碼一致。核准後，該裝置即可存取此空間的資料和遠端媒體服務。"},
    {ST::PairingCode, "Pairing code", "配对码", "配對碼"},
    {ST::PairingCodePlaceholder, "Code or pairing link", "代码或配对链接", "代碼或配對連結"},
    {ST::RecoveryKey, "Recovery key", "恢复密钥", "復原金鑰"},
    {ST::RecoveryIntro,
     "Keep this key somewhere safe. It can grant access to your sync space. If every device and this key are lost, the space cannot be recovered.",
     "请将此密钥保存在安全的地方。它可以授予对你的同步空间的访问权限。如果所有设备和此密钥都丢失，空间将无法恢复。",
     "請將此金鑰保存在安全的地方。它可以授予對你的同步空間的存取權限。如果所有裝置和此金鑰都遺失，空間將無法復原。"},
    {ST::NoRecoveryKey,
     "This device has no saved recovery key. You can create a replacement key.",
     "此设备没有保存的恢复密钥。你可以创建一个替换密钥。",
     "此裝置沒有已儲存的復原金鑰。你可以建立一個替換金鑰。"},
    {ST::CopyKey, "Copy key", "复制密钥", "複製金鑰"},
    {ST::KeyCopied, "Recovery key copied. The clipboard is cleared in 60 seconds.",
     "恢复密钥已复制。剪贴板将在 60 秒后清除。", "復原金鑰已複製。剪貼簿將在 60 秒後清除。"},
    {ST::ReplaceKey, "Replace recovery key", "替换恢复密钥", "替換復原金鑰"},
    {ST::ReplaceMessage,
     "The previous recovery key will stop working. Paired devices remain connected. Save the replacement key.",
     "之前的恢复密钥将失效。已配对的设备仍保持连接。请保存替换密钥。",
     "先前的復原金鑰將失效。已配對的裝置仍保持連線。請儲存替換金鑰。"},
    {ST::SavedKey, "I have saved the key", "我已保存密钥", "我已儲存金鑰"},
};
// clang-format on

}  // namespace

// Placeholders come back unfilled: SafetyCode in English is "Safety code %1", and a caller's
// arg("1234") turns it into "Safety code 1234".
QString syncSpaceText(SyncSpaceText id, const QString& localeName) {
  return textTableCell(kSyncSpaceTextRows, id, localeName);
}

// The locale name is read at the moment of the call and the result is a plain QString. A text
// already on screen therefore keeps its old language until the caller asks again.
QString syncSpaceText(const QWidget* context, SyncSpaceText id) {
  return syncSpaceText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
