/*
 * Supplies the wording of the Connector connection details view from one constant table, a row per
 * text with its English, Simplified and Traditional Chinese forms. A caller holding a widget comes
 * in through the context overload, which finds the locale name and passes it to the locale name
 * overload; that one searches the table. Nothing is cached per language, so a text fetched again
 * after a switch follows the new locale.
 */
#include "l10n/connection_details_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// The table rows are brace-initialised by position, so the field order here must match them:
// swapping hans and hant would still compile but show the wrong script. The field names matter
// too, because the shared lookup template reads id, en, hans and hant by name.
struct ConnectionDetailsRow {
  ConnectionDetailsText id;
  const char* en;
  const char* hans;
  const char* hant;
};

using CDT = ConnectionDetailsText;

// clang-format off
const ConnectionDetailsRow kConnectionDetailsRows[] = {
    {CDT::Title, "Connector connection details", "Connector 连接详情", "Connector 連線詳細資料"},
    {CDT::Loading, "Loading…", "正在加载…", "正在載入…"},
    {CDT::NoProfile, "Platform configuration has not loaded. Refresh to try again.",
     "平台配置尚未加载，请刷新重试。", "平台設定尚未載入，請重新整理再試。"},
    {CDT::ProfileStale, "Platform configuration needs refreshing. The last configuration remains in use.",
     "平台配置需要刷新，目前仍使用上次的配置。", "平台設定需要重新整理，目前仍使用上次的設定。"},
    {CDT::NoNodes, "No ready platform nodes. Refresh after an administrator enables a node.",
     "没有可用的平台节点。管理员启用节点后请刷新。", "沒有可用的平台節點。管理員啟用節點後請重新整理。"},
    {CDT::NoServices, "No services are granted to this device yet.", "此设备尚未获授权任何服务。",
     "此裝置尚未獲授權任何服務。"},
    {CDT::RelayNode, "Relay node", "中继节点", "中繼節點"},
    {CDT::FollowsConnector, "Chosen automatically by your Connector", "由你的 Connector 自动选择",
     "由你的 Connector 自動選擇"},
    {CDT::WaitingForConnector, "Waiting for your Connector to report its node",
     "正在等待你的 Connector 报告其节点", "正在等待你的 Connector 回報其節點"},
    {CDT::Unreachable, "Unreachable", "无法连接", "無法連線"},
    {CDT::MillisecondsSuffix, " ms", " 毫秒", " 毫秒"},
    {CDT::PlatformFailedPrefix, "Platform request failed: ", "平台请求失败：", "平台請求失敗："},
    {CDT::HiddenSources, "Hidden sources", "已隐藏的来源", "已隱藏的來源"},
    {CDT::Refresh, "Refresh", "刷新", "重新整理"},
    {CDT::ConnectionDetails, "Connection details", "连接详情", "連線詳細資料"},
    {CDT::Server, "Server", "服务器", "伺服器"},
    {CDT::ServerName, "Server name", "服务器名称", "伺服器名稱"},
    {CDT::Credentials, "Credentials", "凭据", "憑證"},
    {CDT::SavedSecurely, "Saved in system secure storage", "已保存在系统安全存储中",
     "已儲存在系統安全儲存空間中"},
    {CDT::SourcesPrefix, "Sources: ", "来源：", "來源："},
    {CDT::NotUsed, "Not used by any source", "未被任何来源使用", "未被任何來源使用"},
    {CDT::PortPrefix, "Port ", "端口 ", "連接埠 "},
    {CDT::TestNote,
     "Tests TCP/TLS reachability from this device only, not Home service availability. The node "
     "is chosen by your Connector and followed automatically.",
     "仅测试本设备到节点的 TCP/TLS 连通性，不代表家中服务是否可用。节点由你的 Connector 选择并自动跟随。",
     "僅測試本裝置到節點的 TCP/TLS 連通性，不代表家中服務是否可用。節點由你的 Connector 選擇並自動跟隨。"},
    {CDT::TestNodes, "Test nodes", "测试节点", "測試節點"},
    {CDT::ServiceUnavailable,
     "This service is unavailable in the current Space. Remote connection is unavailable.",
     "此服务在当前空间中不可用，无法远程连接。", "此服務在目前空間中無法使用，無法遠端連線。"},
    {CDT::ActionFailed, "This could not be completed. Try again.", "未能完成，请重试。",
     "未能完成，請再試一次。"},
    {CDT::Status, "Status", "状态", "狀態"},
};
// clang-format on

}  // namespace

// Entries named Suffix or Prefix come back with their own spacing, so a caller joins the value
// directly: PortPrefix and 443 give "Port 443", and 35 with MillisecondsSuffix gives "35 ms". An
// id without a row yields an empty string.
QString connectionDetailsText(ConnectionDetailsText id, const QString& localeName) {
  return textTableCell(kConnectionDetailsRows, id, localeName);
}

// Resolves the locale on each call, so the result is a snapshot that a later language change does
// not update.
QString connectionDetailsText(const QWidget* context, ConnectionDetailsText id) {
  return connectionDetailsText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
