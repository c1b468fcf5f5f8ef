/*
 * Provides the wording of the web playback settings page, from the service switch and browser
 * address to pairing, shared folders and current viewers. Each id has a row with three languages,
 * and both public functions read it through textTableCell. The widget form only adds the step of
 * finding the locale name. Title repeats the cells of UiText::WebPlayback, so a new name for the
 * feature has to be entered in both tables.
 */
#include "l10n/web_playback_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// The field order fixes the column order of the table below, so moving a field here would silently
// relabel the languages of every row.
struct WebPlaybackTextRow {
  WebPlaybackText id;
  // Facts about the service are spelled out as text: Failure names port 8090 and
  // ConnectDescription a validity of 5 minutes, in all three languages. Changing either value in
  // the service means changing these cells too.
  const char* en;
  const char* hans;
  const char* hant;
};

using WT = WebPlaybackText;

// clang-format off
const WebPlaybackTextRow kWebPlaybackTextRows[] = {
    {WT::Title, "Web playback", "网页播放", "網頁播放"},
    {WT::SectionDescription,
     "Use on a trusted local network. HTTP traffic is not encrypted. Stopping the service disconnects all devices.",
     "请在可信的局域网中使用。HTTP 流量未加密。停止服务会断开所有设备。",
     "請在可信任的區域網路中使用。HTTP 流量未加密。停止服務會中斷所有裝置。"},
    {WT::Enable, "Enable Web playback", "启用网页播放", "啟用網頁播放"},
    {WT::ServiceOff, "Service is off", "服务已关闭", "服務已關閉"},
    {WT::ServiceOn, "Watch shared media in a browser on your local network.",
     "在局域网内的浏览器中观看共享媒体。", "在區域網路內的瀏覽器中觀看共享媒體。"},
    {WT::NetworkInterface, "Network interface", "网络接口", "網路介面"},
    {WT::NoInterface, "No private IPv4 interface found. Connect to a local network and retry.",
     "未找到私有 IPv4 网络接口。请连接局域网后重试。", "找不到私有 IPv4 網路介面。請連線到區域網路後重試。"},
    {WT::Retry, "Retry", "重试", "重試"},
    {WT::BrowserAddress, "Browser address", "浏览器地址", "瀏覽器位址"},
    {WT::Copy, "Copy", "复制", "複製"},
    {WT::OpenBrowser, "Open browser", "打开浏览器", "開啟瀏覽器"},
    {WT::AddressCopied, "Address copied", "地址已复制", "位址已複製"},
    {WT::Failure,
     "Unable to update the service. Check the network interface and whether port 8090 is available.",
     "无法更新服务。请检查网络接口以及端口 8090 是否可用。",
     "無法更新服務。請檢查網路介面以及連接埠 8090 是否可用。"},
    {WT::ConnectDevice, "Connect a device", "连接设备", "連線裝置"},
    {WT::ConnectDescription,
     "Open the address on another device and enter this code. Valid for 5 minutes.",
     "在另一台设备上打开该地址并输入此配对码。5 分钟内有效。",
     "在另一台裝置上開啟該位址並輸入此配對碼。5 分鐘內有效。"},
    {WT::PairingCode, "Pairing code", "配对码", "配對碼"},
    {WT::CodeExpired, "Code expired. Generate a new code to pair a device.",
     "配对码已过期。请生成新的配对码以配对设备。", "配對碼已過期。請產生新的配對碼以配對裝置。"},
    {WT::NewPairingCode, "New pairing code", "新配对码", "新配對碼"},
    {WT::SharedFolders, "Shared folders", "共享文件夹", "共享資料夾"},
    {WT::SharedDescription,
     "Shares selected, enabled folders only. Unsharing ends their playback.",
     "只共享已选择且已启用的文件夹。取消共享会结束其播放。",
     "只共享已選取且已啟用的資料夾。取消共享會結束其播放。"},
    {WT::NoFolders, "Add a folder to your library and scan it before sharing.",
     "请先将文件夹添加到媒体库并完成扫描，再进行共享。", "請先將資料夾加入媒體庫並完成掃描，再進行共享。"},
    {WT::NowWatching, "Now watching", "正在观看", "正在觀看"},
    {WT::WatchingDescription, "Keep the app running. Format support depends on the browser.",
     "请保持应用运行。支持的格式取决于浏览器。", "請保持應用程式執行。支援的格式取決於瀏覽器。"},
    {WT::NobodyWatching, "No devices are currently watching.", "当前没有设备在观看。",
     "目前沒有裝置在觀看。"},
    {WT::DirectPlay, "Direct Play · Original quality", "直接播放 · 原始画质", "直接播放 · 原始畫質"},
    {WT::EndSession, "End session", "结束会话", "結束工作階段"},
};
// clang-format on

}  // namespace

// The result is a copy of the wording for one language and does not change when the application's
// language does.
QString webPlaybackText(WebPlaybackText id, const QString& localeName) {
  return textTableCell(kWebPlaybackTextRows, id, localeName);
}

QString webPlaybackText(const QWidget* context, WebPlaybackText id) {
  // Passing the id first selects the locale name overload, which keeps the table access in one
  // place.
  return webPlaybackText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
