/*
 * Holds the messages for binding and start failures in English, Simplified Chinese and Traditional
 * Chinese, and picks one by id and language code.
 */
#include "data/remote_access/remote_native_texts.h"

#include "core/l10n/text_table.h"

namespace cdl {

namespace {

constexpr auto kRemoteNativeTexts = makeTextTable<RemoteNativeText>({
    {RemoteNativeText::CoreUnavailable,
     "This build lacks the remote connection core. Install a build that includes the proxy core.",
     "此版本缺少远程连接核心。请安装包含代理核心的版本。",
     "此版本缺少遠端連線核心。請安裝包含代理核心的版本。"},
    {RemoteNativeText::ConfigurationTooLarge, "The remote connection configuration is too large.",
     "远程连接配置过大。", "遠端連線設定過大。"},
    {RemoteNativeText::CoreStartFailed,
     "The remote core failed to start. Check the route configuration.",
     "远程核心启动失败。请检查路由配置。", "遠端核心啟動失敗。請檢查路由設定。"},
});
// This names the last enumerator, so appending one to the enum means updating this line along with
// the table.
static_assert(kRemoteNativeTexts.covers(RemoteNativeText::CoreStartFailed));

}  // namespace

QString remoteNativeText(RemoteNativeText id, const QString& language) {
  return kRemoteNativeTexts.text(id, textLanguageFromCode(language));
}

}  // namespace cdl
