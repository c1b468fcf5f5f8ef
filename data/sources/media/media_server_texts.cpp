/*
 * Maps each MediaText value to its wording in English, Simplified Chinese and Traditional Chinese.
 * The table is built at compile time, and mediaText is the one way into it from outside, because
 * the table sits in an unnamed namespace. Callers pass an enum value and get the text for the
 * current language, with placeholders such as %1 left for them to fill in.
 */
#include "data/sources/media/media_server_texts.h"

#include "core/l10n/text_table.h"

namespace cdl::sources {
namespace {

// A row holds the enum value and then the English, Simplified Chinese and Traditional Chinese
// texts, in that order. Rows follow the order of the enum, so a new text belongs at the same place
// in both. A placeholder has to appear in all three languages with the same number, as %1 does in
// RequestFailed; otherwise the caller's value is lost in one of them. PlexFileName takes two, so
// part 2 in an mp4 container reads "File 2 · mp4". The English wording is also compared literally
// by tests, for example ArtworkNotOwned and ChooseVersionAgain, so changing it means changing them
// too.
constexpr auto kTexts = makeTextTable<MediaText>({
    {MediaText::ConnectionClosed, "The connection is closed.", "连接已关闭。", "連線已關閉。"},
    {MediaText::UnsafeAddress, "The media service returned an unsafe resource address.",
     "媒体服务返回了不安全的资源地址。", "媒體服務傳回了不安全的資源位址。"},
    {MediaText::RequestFailed,
     "Media service request failed (HTTP %1). Check the address and credentials.",
     "媒体服务请求失败（HTTP %1）。请检查地址和凭据。",
     "媒體服務請求失敗（HTTP %1）。請檢查位址和憑證。"},
    {MediaText::RequestTimedOut, "Media server request timed out", "媒体服务器请求超时",
     "媒體伺服器請求逾時"},
    {MediaText::ArtworkTimedOut, "Artwork response timed out", "图片响应超时", "圖片回應逾時"},
    {MediaText::ArtworkUnavailable, "Server artwork is unavailable", "服务器图片不可用",
     "伺服器圖片無法使用"},
    {MediaText::ImageTooLarge, "Image too large", "图片过大", "圖片過大"},
    {MediaText::AnswerTooLarge, "The media server's answer is too large.", "媒体服务器的响应过大。",
     "媒體伺服器的回應過大。"},
    {MediaText::NoRouteYet, "Connector has not reported an available route yet.",
     "连接器尚未报告可用线路。", "連接器尚未回報可用線路。"},
    {MediaText::SignInFailed, "Sign-in failed. Check the account and password, or authorize again.",
     "登录失败。请检查账号和密码，或重新授权。", "登入失敗。請檢查帳號和密碼，或重新授權。"},
    {MediaText::AddressRedirects, "The address redirects. Enter the server's actual entry point.",
     "该地址发生了重定向。请输入服务器的实际入口地址。",
     "該位址發生了重新導向。請輸入伺服器的實際入口位址。"},
    {MediaText::CannotConnect, "Cannot connect to the service. Check the address and network.",
     "无法连接到服务。请检查地址和网络。", "無法連線到服務。請檢查位址和網路。"},
    {MediaText::SignInTimedOut, "Connection timed out. Please try again.", "连接超时，请重试。",
     "連線逾時，請重試。"},
    {MediaText::PlexSignInExpired, "Your sign-in expired. Please sign in to Plex again.",
     "登录已过期。请重新登录 Plex。", "登入已過期。請重新登入 Plex。"},
    {MediaText::PlexUnreachable, "Cannot connect to this Plex server. Make sure it is online.",
     "无法连接到此 Plex 服务器。请确认它在线。", "無法連線到此 Plex 伺服器。請確認它在線上。"},
    {MediaText::EnterUsername, "Please enter the %1 username.", "请输入 %1 用户名。",
     "請輸入 %1 使用者名稱。"},
    {MediaText::InvalidSignIn, "The server did not return a valid sign-in result.",
     "服务器未返回有效的登录结果。", "伺服器未傳回有效的登入結果。"},
    {MediaText::ChooseMedia, "Please choose a video or audio item.", "请选择视频或音频项目。",
     "請選擇影片或音訊項目。"},
    {MediaText::NoPlayableVersion, "This media has no playable version.",
     "此媒体没有可播放的版本。", "此媒體沒有可播放的版本。"},
    {MediaText::ChooseVersionAgain, "Go back to the library and choose a version again.",
     "请返回媒体库重新选择版本。", "請返回媒體庫重新選擇版本。"},
    {MediaText::ArtworkNotOwned, "The artwork does not belong to this server instance",
     "该图片不属于此服务器实例", "該圖片不屬於此伺服器實例"},
    {MediaText::MetadataNotOwned, "The metadata query does not belong to this server instance",
     "该元数据查询不属于此服务器实例", "該中繼資料查詢不屬於此伺服器實例"},
    {MediaText::IdentityMismatch, "Server item identity does not match", "服务器项目身份不匹配",
     "伺服器項目身分不符"},
    {MediaText::Untitled, "Untitled", "未命名", "未命名"},
    {MediaText::NoPlayableFile, "This media has no playable file.", "此媒体没有可播放的文件。",
     "此媒體沒有可播放的檔案。"},
    {MediaText::MultipleParts,
     "This media has multiple versions or parts, which cannot be played directly yet.",
     "此媒体有多个版本或分段，暂时无法直接播放。", "此媒體有多個版本或分段，暫時無法直接播放。"},
    {MediaText::PlexFileName, "File %1 · %2", "文件 %1 · %2", "檔案 %1 · %2"},
    {MediaText::ChooseFolder, "Please choose a folder.", "请选择文件夹。", "請選擇資料夾。"},
    {MediaText::NoPlayableAddress, "This item has no playable address.", "此项目没有可播放的地址。",
     "此項目沒有可播放的位址。"},
    {MediaText::NoContentDirectory,
     "This device is not a media server (no content directory service).",
     "此设备不是媒体服务器（没有内容目录服务）。", "此裝置不是媒體伺服器（沒有內容目錄服務）。"},
    {MediaText::OtherHost, "The DLNA device returned an address on another host.",
     "DLNA 设备返回了其他主机上的地址。", "DLNA 裝置傳回了其他主機上的位址。"},
    {MediaText::DlnaRequestFailed, "DLNA device request failed (HTTP %1).",
     "DLNA 设备请求失败（HTTP %1）。", "DLNA 裝置請求失敗（HTTP %1）。"},
    {MediaText::DlnaAnswerTooLarge, "The DLNA device's answer is too large.",
     "DLNA 设备的响应过大。", "DLNA 裝置的回應過大。"},
    {MediaText::UnsafeXml, "The DLNA device sent a document with a DTD or entities.",
     "DLNA 设备发送的文档含有 DTD 或实体。", "DLNA 裝置傳送的文件含有 DTD 或實體。"},
});
// UnsafeXml is the last value of the enum. When a value is added after it, this line has to name
// the new one, or the check goes on testing the old end of the list. As a static_assert it stops
// the build, so a gap is found before a user could meet it.
static_assert(kTexts.covers(MediaText::UnsafeXml));

}  // namespace

// Takes no arguments for placeholders: a caller showing RequestFailed has to put the HTTP status
// in place of %1 itself, for instance with QString::arg.
QString mediaText(MediaText text) { return kTexts.text(text); }

}  // namespace cdl::sources
