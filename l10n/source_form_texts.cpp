/*
 * Answers the wording of the forms for adding, editing and disconnecting media sources, including
 * their hints, warnings and error messages. The rows live in one constant table keyed by text id.
 * There are three ways in: by locale name, by a widget whose locale is looked up, and by id alone,
 * which uses the locale of l10n(). The last two only find a locale name and pass it to the first,
 * so a change to how a text is picked needs making in one place. Texts come back as stored, with
 * any argument marker still unfilled.
 */
#include "l10n/source_form_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/l10n.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// One text in its three languages, filled by position from the table. The three pointers have the
// same type, so the compiler cannot notice a Traditional text placed in the Simplified cell; check
// the order when adding a row. A row that stops early compiles as well and leaves the remaining
// pointers null. Terms with no translation, such as "HTTPS" and "Access Key ID", are therefore
// repeated in full in the three cells instead of being left out.
struct SourceFormRow {
  // Provider-specific notes have an id of their own instead of a marker for the name, because the
  // steps differ as well: CloudNote and DisconnectNote speak of a Microsoft account, their Dropbox
  // and Baidu variants of connected apps or a revoked authorization. A further provider needs both
  // a sign-in note and a disconnect note, and the caller has to choose the matching id.
  SourceFormText id;
  // Long texts are split into adjacent literals, which the compiler joins with nothing in between,
  // so the space at the end of a piece is needed: without it "then refresh the " and "remote
  // services." would run together. A missing comma between two cells would join them in the same
  // way and shift the later languages by one. The leading space of NotInConfiguration is also
  // deliberate, as it separates the remark from a name placed before it.
  const char* en;
  // DisconnectText holds "%1", the marker style of QString::arg, in its three cells. Filled with
  // "2 sources", the English reads "deletes its 2 sources with their scanned media". The Chinese
  // cells have no space after the marker, so the inserted phrase runs straight into the next word.
  // Do not put a digit directly after "%1" when rewording, because arg reads two-digit markers and
  // would take it as part of the number.
  const char* hans;
  // NotAddedToHome quotes the label of the AddVideos row, "新增影片" in this column, and the English
  // and Simplified cells quote theirs. Rename that label in both rows, or the message will send
  // the user to a name that is not on screen. AddTitle and AddMediaSource also have the same
  // wording today but separate ids, so changing one leaves the other as it was.
  const char* hant;
};

using SFT = SourceFormText;

// clang-format off
const SourceFormRow kSourceFormRows[] = {
    {SFT::NoRemoteServices,
     "No remote services are available. Join a Space in Settings → Sync Space, then refresh the "
     "remote services.",
     "没有可用的远程服务。请在“设置 → 同步空间”中加入空间，然后刷新远程服务。",
     "沒有可用的遠端服務。請在「設定 → 同步空間」中加入空間，然後重新整理遠端服務。"},
    {SFT::EnterAccessToken, "Enter an access token to connect.", "请输入访问令牌以连接。",
     "請輸入存取權杖以連線。"},
    {SFT::PlexSignInFirst, "Sign in to Plex and choose a server first.",
     "请先登录 Plex 并选择服务器。", "請先登入 Plex 並選擇伺服器。"},
    {SFT::ConnectionFailed, "Connection failed. Check the address and credentials.",
     "连接失败，请检查地址和凭据。", "連線失敗，請檢查位址和憑證。"},
    {SFT::BrowserFailed, "Could not open the browser. Use the sign-in link to retry.",
     "无法打开浏览器，请使用登录链接重试。", "無法開啟瀏覽器，請使用登入連結重試。"},
    {SFT::NoPlexServers, "No accessible servers in this Plex account.",
     "此 Plex 账户中没有可访问的服务器。", "此 Plex 帳戶中沒有可存取的伺服器。"},
    {SFT::PlexSignInFailed, "Plex sign-in failed. Try again.", "Plex 登录失败，请重试。",
     "Plex 登入失敗，請重試。"},
    {SFT::CloudSignInFailed, "Cloud sign-in failed. Please try again.", "云盘登录失败，请重试。",
     "雲端硬碟登入失敗，請重試。"},
    {SFT::FolderPickFailed, "Could not choose a folder. Try again.", "无法选择文件夹，请重试。",
     "無法選擇資料夾，請重試。"},
    {SFT::AddTitle, "Add media source", "添加媒体源", "新增媒體來源"},
    {SFT::EditTitle, "Edit media source", "编辑媒体源", "編輯媒體來源"},
    {SFT::ManagedNote,
     "Service settings are managed by Connector. Login and folders stay on this device.",
     "服务设置由 Connector 管理。登录信息和文件夹保留在本设备上。",
     "服務設定由 Connector 管理。登入資訊和資料夾保留在本裝置上。"},
    {SFT::Type, "Type", "类型", "類型"},
    {SFT::NameOptional, "Name (optional)", "名称（可选）", "名稱（選填）"},
    {SFT::LeaveBlankKeep, "Leave blank to keep the current sign-in.", "留空则保留当前登录信息。",
     "留空則保留目前的登入資訊。"},
    {SFT::ManagedCredentialNote,
     "Use the media server account. Leave both fields empty for guest access when supported.",
     "使用媒体服务器账户。如支持访客访问，可将两项都留空。",
     "使用媒體伺服器帳戶。如支援訪客存取，可將兩欄都留空。"},
    {SFT::AccessToken, "Access token", "访问令牌", "存取權杖"},
    {SFT::Username, "Username", "用户名", "使用者名稱"},
    {SFT::Password, "Password", "密码", "密碼"},
    {SFT::WorkgroupOptional, "Workgroup (optional)", "工作组（可选）", "工作群組（選填）"},
    {SFT::WebdavPreset, "WebDAV preset", "WebDAV 预设", "WebDAV 預設"},
    {SFT::CustomWebdav, "Custom WebDAV", "自定义 WebDAV", "自訂 WebDAV"},
    {SFT::Jianguoyun, "Jianguoyun", "坚果云", "堅果雲"},
    {SFT::Cloud123, "123 Cloud Drive", "123 云盘", "123 雲端硬碟"},
    {SFT::Address, "Address", "地址", "位址"},
    {SFT::AccessKeyId, "Access Key ID", "Access Key ID", "Access Key ID"},
    {SFT::SecretAccessKey, "Secret Access Key", "Secret Access Key", "Secret Access Key"},
    {SFT::RegionOptional, "Region (optional, default us-east-1)", "区域（可选，默认 us-east-1）",
     "區域（選填，預設 us-east-1）"},
    {SFT::Port, "Port", "端口", "連接埠"},
    {SFT::Https, "HTTPS", "HTTPS", "HTTPS"},
    {SFT::PathOptional, "Path (optional)", "路径（可选）", "路徑（選填）"},
    {SFT::AddressHintServer, "192.168.1.10 or https://media.example.com",
     "192.168.1.10 或 https://media.example.com", "192.168.1.10 或 https://media.example.com"},
    {SFT::PathHintSmb, "Share/video-folder", "共享/视频文件夹", "共用/影片資料夾"},
    {SFT::PathHintS3, "bucket/optional-prefix, e.g. media/movies",
     "存储桶/可选前缀，例如 media/movies", "儲存貯體/選填前綴，例如 media/movies"},
    {SFT::PathHintFiles, "e.g. media/movies; leave blank for the root",
     "例如 media/movies；留空表示根目录", "例如 media/movies；留空表示根目錄"},
    {SFT::PathHintServer, "For example jellyfin; otherwise leave blank.",
     "例如 jellyfin；否则留空。", "例如 jellyfin；否則留空。"},
    {SFT::UsernameHelpSmb, "Leave username and password blank for guest access.",
     "用户名和密码留空即以访客身份访问。", "使用者名稱和密碼留空即以訪客身分存取。"},
    {SFT::UsernameHelpAnonymous, "Leave username and password blank for anonymous access.",
     "用户名和密码留空即匿名访问。", "使用者名稱和密碼留空即匿名存取。"},
    {SFT::UsernameHelpS3, "Public buckets need no keys.", "公开存储桶无需密钥。",
     "公開儲存貯體無需金鑰。"},
    {SFT::HomeRemoteAccess, "Home remote access", "家庭远程访问", "家庭遠端存取"},
    {SFT::ServiceProxy, "Service (frpc proxy)", "服务（frpc 代理）", "服務（frpc 代理）"},
    {SFT::NotInConfiguration, " (not in the current App configuration)", "（不在当前应用配置中）",
     "（不在目前的應用程式設定中）"},
    {SFT::ConnectionMode, "Connection mode", "连接方式", "連線方式"},
    {SFT::ModeAutomatic, "Automatic: verified LAN, otherwise remote",
     "自动：已验证的局域网，否则远程", "自動：已驗證的區域網路，否則遠端"},
    {SFT::ModeLocalOnly, "LAN only", "仅局域网", "僅區域網路"},
    {SFT::ModeRemoteOnly, "Remote only", "仅远程", "僅遠端"},
    {SFT::PairedLanAddress, "Paired LAN HTTPS address", "已配对的局域网 HTTPS 地址",
     "已配對的區域網路 HTTPS 位址"},
    {SFT::LanCertificate, "LAN service certificate SHA-256", "局域网服务证书 SHA-256",
     "區域網路服務憑證 SHA-256"},
    {SFT::LanCertificateHelp,
     "Confirm the 64-digit hexadecimal fingerprint through a trusted channel. The certificate must "
     "also pass system trust checks.",
     "请通过可信渠道核对 64 位十六进制指纹。证书还必须通过系统信任检查。",
     "請透過可信管道核對 64 位十六進位指紋。憑證還必須通過系統信任檢查。"},
    {SFT::ChooseFolder, "Choose folder", "选择文件夹", "選擇資料夾"},
    {SFT::ChosenFolderHint, "the folder you choose", "你选择的文件夹", "你選擇的資料夾"},
    {SFT::CloudNote,
     "Read-only access. Choose the root folder below. To fully disconnect OneDrive, also remove "
     "this app in your Microsoft account permissions.",
     "只读访问。请在下方选择根文件夹。如需彻底断开 OneDrive，还需在 Microsoft 账户权限中移除本应用。",
     "唯讀存取。請在下方選擇根資料夾。如需徹底中斷 OneDrive，還需在 Microsoft 帳戶權限中移除本應用程式。"},
    {SFT::CloudNoteDropbox,
     "Read-only access. Choose the root folder below. To fully disconnect Dropbox, also remove "
     "this app from the connected apps of your Dropbox account.",
     "只读访问。请在下方选择根文件夹。如需彻底断开 Dropbox，还需在 Dropbox 账户的已连接应用中移除本应用。",
     "唯讀存取。請在下方選擇根資料夾。如需徹底中斷 Dropbox，還需在 Dropbox 帳戶的已連結應用程式中移除本應用程式。"},
    {SFT::CloudNoteBaidu,
     "Read-only access. Choose the root folder below. To fully disconnect Baidu Netdisk, also "
     "revoke this app's authorization in your Baidu account.",
     "只读访问。请在下方选择根文件夹。如需彻底断开百度网盘，还需在百度账户中撤销本应用的授权。",
     "唯讀存取。請在下方選擇根資料夾。如需徹底中斷百度網盤，還需在百度帳戶中撤銷本應用程式的授權。"},
    {SFT::SignInWithBrowser, "Sign in with browser", "使用浏览器登录", "使用瀏覽器登入"},
    {SFT::CloudRootNote,
     "Open a folder to select it as the root. Only files below this folder will be browsed and "
     "scanned.",
     "打开一个文件夹即可将其设为根目录。只会浏览和扫描此文件夹下的文件。",
     "開啟一個資料夾即可將其設為根目錄。只會瀏覽和掃描此資料夾下的檔案。"},
    {SFT::SelectedRootFolder, "Selected root folder", "已选根文件夹", "已選根資料夾"},
    {SFT::SelectAllFiles, "Select all files", "选择全部文件", "選擇全部檔案"},
    {SFT::BackToParent, "Back to parent folder", "返回上级文件夹", "返回上層資料夾"},
    {SFT::DisconnectNote,
     "Clears local credentials and stops cloud requests. Also remove this app in your Microsoft "
     "account permissions to revoke the platform grant.",
     "清除本地凭据并停止云端请求。如需撤销平台授权，还需在 Microsoft 账户权限中移除本应用。",
     "清除本機憑證並停止雲端請求。如需撤銷平台授權，還需在 Microsoft 帳戶權限中移除本應用程式。"},
    {SFT::DisconnectNoteDropbox,
     "Clears local credentials and stops cloud requests. Also remove this app from the connected "
     "apps of your Dropbox account to revoke the platform grant.",
     "清除本地凭据并停止云端请求。如需撤销平台授权，还需在 Dropbox 账户的已连接应用中移除本应用。",
     "清除本機憑證並停止雲端請求。如需撤銷平台授權，還需在 Dropbox 帳戶的已連結應用程式中移除本應用程式。"},
    {SFT::DisconnectNoteBaidu,
     "Clears local credentials and stops cloud requests. Also revoke this app's authorization in "
     "your Baidu account to withdraw the platform grant.",
     "清除本地凭据并停止云端请求。如需撤销平台授权，还需在百度账户中撤销本应用的授权。",
     "清除本機憑證並停止雲端請求。如需撤銷平台授權，還需在百度帳戶中撤銷本應用程式的授權。"},
    {SFT::DisconnectAccount, "Disconnect account", "断开账户", "中斷帳戶連線"},
    {SFT::DisconnectQuestion, "Disconnect account?", "要断开账户吗？", "要中斷帳戶連線嗎？"},
    {SFT::DisconnectText,
     "This removes the connection and its stored sign-in, and deletes its %1 with their scanned "
     "media.",
     "这会移除此连接及其保存的登录信息，并删除它的 %1及其已扫描的媒体。",
     "這會移除此連線及其儲存的登入資訊，並刪除它的 %1及其已掃描的媒體。"},
    {SFT::Cancel, "Cancel", "取消", "取消"},
    {SFT::Disconnect, "Disconnect", "断开", "中斷連線"},
    {SFT::PlexNote, "Sign in to Plex in your browser, then choose a server.",
     "请在浏览器中登录 Plex，然后选择服务器。", "請在瀏覽器中登入 Plex，然後選擇伺服器。"},
    {SFT::SignInPlex, "Sign in to Plex", "登录 Plex", "登入 Plex"},
    {SFT::SignInPlexAgain, "Sign in to Plex again", "重新登录 Plex", "重新登入 Plex"},
    {SFT::WaitingForPlex, "Waiting for Plex authorization…", "正在等待 Plex 授权…",
     "正在等待 Plex 授權…"},
    {SFT::ReopenSignIn, "Reopen sign-in page", "重新打开登录页面", "重新開啟登入頁面"},
    {SFT::Server, "Server", "服务器", "伺服器"},
    {SFT::ConnectManually, "Connect manually", "手动连接", "手動連線"},
    {SFT::ServerAddress, "Server address", "服务器地址", "伺服器位址"},
    {SFT::ServerAddressHelp, "Include a custom port in the address.", "如使用自定义端口，请写在地址中。",
     "如使用自訂連接埠，請寫在位址中。"},
    {SFT::Searching, "Searching…", "正在搜索…", "正在搜尋…"},
    {SFT::SearchLocalNetwork, "Search local network", "搜索局域网", "搜尋區域網路"},
    {SFT::NoMediaServers,
     "No media servers found. You can enter the device description URL manually.",
     "未找到媒体服务器。你可以手动输入设备描述 URL。", "找不到媒體伺服器。你可以手動輸入裝置描述 URL。"},
    {SFT::DlnaNote,
     "Filled in when you pick a discovered device; you can also enter it manually.",
     "选择发现的设备时会自动填写，也可以手动输入。", "選擇探索到的裝置時會自動填寫，也可以手動輸入。"},
    {SFT::DeviceDescriptionUrl, "Device description URL", "设备描述 URL", "裝置描述 URL"},
    {SFT::Advanced, "Advanced", "高级", "進階"},
    {SFT::SignInAndConnect, "Sign in and connect", "登录并连接", "登入並連線"},
    {SFT::AddAndShowOnHome, "Add and show on Home", "添加并显示在首页", "新增並顯示在首頁"},
    {SFT::Add, "Add", "添加", "新增"},
    {SFT::Save, "Save", "保存", "儲存"},
    {SFT::Saving, "Saving…", "正在保存…", "正在儲存…"},
    {SFT::NotEncrypted,
     "Not encrypted: with HTTPS off, the user name, password and media travel in plain text.",
     "未加密：关闭 HTTPS 时，用户名、密码和媒体均以明文传输。",
     "未加密：關閉 HTTPS 時，使用者名稱、密碼和媒體均以明文傳輸。"},
    {SFT::AddVideos, "Add videos", "添加视频", "新增影片"},
    {SFT::FromConnector, "From Connector", "来自 Connector", "來自 Connector"},
    {SFT::SavedConnections, "Saved connections", "已保存的连接", "已儲存的連線"},
    {SFT::AddMediaSource, "Add media source", "添加媒体源", "新增媒體來源"},
    {SFT::CouldNotLoadSources, "Could not load sources. Try again.", "无法加载媒体源，请重试。",
     "無法載入媒體來源，請重試。"},
    {SFT::NotAddedToHome,
     "Connection saved, but videos have not been added to Home. Retry here or choose the saved "
     "connection from Add videos.",
     "连接已保存，但视频尚未添加到首页。请在此重试，或在“添加视频”中选择已保存的连接。",
     "連線已儲存，但影片尚未新增到首頁。請在此重試，或在「新增影片」中選擇已儲存的連線。"},
    {SFT::RootFolder, "Root folder", "根文件夹", "根資料夾"},
};
// clang-format on

}  // namespace

// The other two overloads end here. The id and locale name alone decide the result, so this form
// also suits code that has no widget or that needs a fixed language: Cancel with "zh_Hans" gives
// "取消" whatever language the application is showing.
QString sourceFormText(SourceFormText id, const QString& localeName) {
  return textTableCell(kSourceFormRows, id, localeName);
}

// Use this form from widgets: it follows the locale of the view that the widget belongs to, which
// the form without a widget does not look at. The text is fetched once per call, so a form that
// stays open across a language change has to set its labels again.
QString sourceFormText(const QWidget* context, SourceFormText id) {
  return sourceFormText(id, AppLocalizations::of(context).localeName());
}

// For callers with no widget at hand, such as code that builds a message before it is shown. It
// asks l10n() on each call instead of keeping the name, so a later call picks up a changed locale.
// If such a text appears beside texts looked up by widget, both locale names have to agree, or the
// form would mix languages.
QString sourceFormText(SourceFormText id) { return sourceFormText(id, l10n().localeName()); }

}  // namespace cdl
