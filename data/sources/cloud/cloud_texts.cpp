/*
 * Turns a CloudText into the wording of the current language and throws it as a PluginException.
 * kTexts is built at compile time with one row per enumerator, and cloudText() reads from it.
 * cloudFail() adds the error code and the retry flag, so code that detects a failure picks a text
 * by name and holds no wording itself.
 */
#include "data/sources/cloud/cloud_texts.h"

#include "core/l10n/text_table.h"

namespace cdl::sources {
namespace {

// Each row gives English, Simplified Chinese and Traditional Chinese, in that order. Figures are
// typed into the wording: the 1000 of PageLimit stands in all three languages and has to be
// changed in each.
constexpr auto kTexts = makeTextTable<CloudText>({
    {CloudText::SignInUnavailable,
     "Cloud sign-in is unavailable in this build. The publisher must configure an OAuth "
     "application.",
     "此版本无法使用云端登录，发布者需要配置 OAuth 应用。",
     "此版本無法使用雲端登入，發行者需要設定 OAuth 應用程式。"},
    {CloudText::AuthExpired, "Authorization expired or was revoked. Please sign in again.",
     "授权已过期或被撤销，请重新登录。", "授權已過期或被撤銷，請重新登入。"},
    {CloudText::CannotReach,
     "Cannot reach the media source. Check the address, permissions and credentials.",
     "无法连接媒体源，请检查地址、权限和凭据。", "無法連線媒體來源，請檢查位址、權限和憑證。"},
    {CloudText::TimedOut, "Connection timed out. Please try again.", "连接超时，请重试。",
     "連線逾時，請重試。"},
    {CloudText::RateLimited,
     "The cloud service is limiting requests. Please wait a few minutes and try again.",
     "云服务正在限制请求，请稍等几分钟后重试。", "雲端服務正在限制請求，請稍候幾分鐘後重試。"},
    {CloudText::SettingsChanged, "The instance settings changed. Please try again.",
     "实例设置已更改，请重试。", "實例設定已變更，請重試。"},
    {CloudText::InvalidPaging, "Invalid paging parameters.", "分页参数无效。", "分頁參數無效。"},
    {CloudText::OutsideRoot, "The path is outside the configured root.",
     "该路径不在配置的根目录内。", "該路徑不在設定的根目錄內。"},
    {CloudText::ChooseFolder, "Please choose a folder.", "请选择文件夹。", "請選擇資料夾。"},
    {CloudText::ChooseFile, "Please choose a file.", "请选择文件。", "請選擇檔案。"},
    {CloudText::PageLimit,
     "The scan reached the limit of 1000 folder pages. Narrow the access scope.",
     "扫描已达到 1000 个文件夹分页的上限，请缩小访问范围。",
     "掃描已達到 1000 個資料夾分頁的上限，請縮小存取範圍。"},
    {CloudText::BadDownloadAddress,
     "Enter a valid server address; put credentials in their own fields.",
     "请输入有效的服务器地址；凭据请填写在各自的字段中。",
     "請輸入有效的伺服器位址；憑證請填寫在各自的欄位中。"},
    {CloudText::DoesNotExist, "The file or folder does not exist.", "文件或文件夹不存在。",
     "檔案或資料夾不存在。"},
    {CloudText::OneDrivePersonalOnly, "Only personal OneDrive accounts are supported.",
     "仅支持个人 OneDrive 账户。", "僅支援個人 OneDrive 帳戶。"},
    {CloudText::BaiduDenied,
     "Baidu Netdisk denied playback or file access. Check this account\u2019s permissions, "
     "download entitlement and the app\u2019s approved access.",
     "百度网盘拒绝了播放或文件访问，请检查此账户的权限、下载权益和应用的已批准访问范围。",
     "百度網盤拒絕了播放或檔案存取，請檢查此帳戶的權限、下載權益和應用程式的已核准存取範圍。"},
    {CloudText::SignInMismatch,
     "The sign-in answer did not belong to this sign-in. Please try again.",
     "登录回应不属于本次登录，请重试。", "登入回應不屬於本次登入，請重試。"},
});
// SignInMismatch is the last enumerator; when a text is added after it, this check has to name the
// new one.
static_assert(kTexts.covers(CloudText::SignInMismatch));

}  // namespace

QString cloudText(CloudText text) { return kTexts.text(text); }

// Control does not come back, so callers need no return after it; in a coroutine the exception
// reaches whoever awaits the task.
void cloudFail(ErrorCode code, CloudText text, bool retryable) {
  throw PluginException(code, cloudText(text), retryable);
}

}  // namespace cdl::sources
