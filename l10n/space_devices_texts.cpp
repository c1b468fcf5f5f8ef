/*
 * Looks up the wording for devices and watch groups by id and language. The widget overload turns
 * its context into a locale name and passes it to the other function, which reads the constant
 * table through textTableCell. None of these texts has a marker, so a result can be shown as it is
 * returned.
 */
#include "l10n/space_devices_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

// Filled by position from the rows below, so the two Chinese strings must stay in this order; the
// compiler cannot tell them apart.
struct SpaceDevicesRow {
  SpaceDevicesText id;
  const char* en;
  const char* hans;
  const char* hant;
};

using SDT = SpaceDevicesText;

// clang-format off
const SpaceDevicesRow kSpaceDevicesRows[] = {
    {SDT::GroupName, "Group name", "组名称", "群組名稱"},
    {SDT::ThisDevice, "This device", "本设备", "本裝置"},
    {SDT::ThisDevicesGroup, "This device’s group", "本设备所在的组", "本裝置所在的群組"},
    {SDT::Revoked, "Revoked", "已撤销", "已撤銷"},
    {SDT::ConnectDevice, "Connect a device", "连接设备", "連接裝置"},
    {SDT::GroupsIntro, "Devices in a group share watch progress. All groups can watch shared media.",
     "同一组内的设备共享观看进度。所有组都可以观看共享媒体。",
     "同一群組內的裝置共用觀看進度。所有群組都可以觀看共享媒體。"},
    {SDT::RevokeAccess, "Revoke sync access", "撤销同步权限", "撤銷同步權限"},
    {SDT::RevokeMessage,
     "Revoke sync access for this device? Its cached data stays local. Account sign-in and Relay "
     "access are independent.",
     "要撤销此设备的同步权限吗？其缓存数据会保留在本地。账号登录和 Relay 访问不受影响。",
     "要撤銷此裝置的同步權限嗎？其快取資料會保留在本機。帳號登入和 Relay 存取不受影響。"},
    {SDT::Save, "Save", "保存", "儲存"},
    {SDT::WatchIndependently, "Watch independently (new group)", "单独观看（新建组）",
     "單獨觀看（新增群組）"},
    {SDT::ChangeGroupNote,
     "Changing groups uses the destination’s progress without merging. Existing progress and "
     "active playback stay in the original group.",
     "更换组后将使用目标组的进度，不会合并。现有进度和正在进行的播放仍留在原来的组。",
     "變更群組後將使用目標群組的進度，不會合併。現有進度和正在進行的播放仍留在原本的群組。"},
};
// clang-format on

}  // namespace

QString spaceDevicesText(SpaceDevicesText id, const QString& localeName) {
  return textTableCell(kSpaceDevicesRows, id, localeName);
}

// Reads the locale name anew on each call, so text already placed in a widget stays in its old
// language until it is requested again.
QString spaceDevicesText(const QWidget* context, SpaceDevicesText id) {
  return spaceDevicesText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
