/*
 * Holds the messages of the network sources in three languages and turns an HTTP error status into
 * a PluginException. httpFailure() picks the error code from the status and builds its text from
 * the service name, the number and two table fragments. A 404 uses the shared text from fileText()
 * instead.
 */
#include "data/sources/common/network_source_texts.h"

#include "core/l10n/text_table.h"
#include "data/sources/common/file_source_texts.h"

namespace cdl::sources {
namespace {

// The Prefix and Suffix rows are fragments that httpFailure() joins around the status. The English
// prefixes start with a space to part them from the service name, while the Chinese ones need
// none; trimming it would give "FTPdenied access". An opening bracket in a prefix is closed in the
// matching suffix, so edit such rows in pairs.
constexpr auto kNetTexts = makeTextTable<NetText>({
    {NetText::EnterServerAddress, "Please enter the server address.", "请填写服务器地址。",
     "請填寫伺服器位址。"},
    {NetText::InvalidServerAddress, "Enter a valid IP, host name or server address.",
     "请输入有效的 IP、主机名或服务器地址。", "請輸入有效的 IP、主機名稱或伺服器位址。"},
    {NetText::PortRange, "Port must be 1\u201365535.", "端口须为 1\u201365535。",
     "連接埠須為 1\u201365535。"},
    {NetText::SmbPort445, "SMB connections use port 445.", "当前 SMB 连接使用 445 端口。",
     "目前 SMB 連線使用 445 連接埠。"},
    {NetText::DotSegments, "The path cannot contain \u201c.\u201d or \u201c..\u201d.",
     "路径不能包含 . 或 ..。", "路徑不能包含 . 或 ..。"},
    {NetText::DeniedPrefix, " denied access (HTTP ", "拒绝访问（HTTP ", "拒絕存取（HTTP "},
    {NetText::DeniedSuffix, "). Check the username and password.", "），请检查用户名和密码。",
     "），請檢查使用者名稱和密碼。"},
    {NetText::RequestFailedPrefix, " request failed (HTTP ", "请求失败（HTTP ", "請求失敗（HTTP "},
    {NetText::RequestFailedSuffix, ").", "）。", "）。"},
    {NetText::OutsideEndpoint, "The request is outside the authorized service endpoint.",
     "请求超出已授权的服务端点。", "請求超出已授權的服務端點。"},
    {NetText::FtpRefused, "The FTP server refused the connection.", "FTP 服务器拒绝连接。",
     "FTP 伺服器拒絕連線。"},
    {NetText::FtpSignInFailed, "FTP sign-in failed. Check the username and password.",
     "FTP 登录失败，请检查用户名和密码。", "FTP 登入失敗，請檢查使用者名稱和密碼。"},
    {NetText::FtpNoBinary, "The FTP server does not support binary transfers.",
     "FTP 服务器不支持二进制传输。", "FTP 伺服器不支援二進位傳輸。"},
    {NetText::FtpBadCharacters, "The path contains unsupported characters.",
     "路径包含不支持的字符。", "路徑包含不支援的字元。"},
    {NetText::FtpNoPassive, "The FTP server does not support passive mode.",
     "FTP 服务器不支持被动模式。", "FTP 伺服器不支援被動模式。"},
    {NetText::FtpFolderMissing, "The folder does not exist or you lack access.",
     "文件夹不存在或无权访问。", "資料夾不存在或無權存取。"},
    {NetText::FtpCannotList, "FTP could not list the folder.", "FTP 无法列出文件夹。",
     "FTP 無法列出資料夾。"},
    {NetText::FtpNoResume, "The FTP server does not support resuming, so seeking is unavailable.",
     "FTP 服务器不支持断点续传，无法拖动进度。", "FTP 伺服器不支援續傳，無法拖曳進度。"},
    {NetText::FtpCannotRead, "Cannot read this FTP file.", "无法读取该 FTP 文件。",
     "無法讀取該 FTP 檔案。"},
    {NetText::FtpNoSize, "The FTP server did not report the file size, so it cannot play.",
     "FTP 服务器未返回文件大小，无法播放。", "FTP 伺服器未傳回檔案大小，無法播放。"},
    {NetText::FtpListingIncomplete,
     "The FTP server ended the folder listing with an error, so it may be incomplete.",
     "FTP 服务器在列出文件夹时报错，列表可能不完整。",
     "FTP 伺服器在列出資料夾時報錯，清單可能不完整。"},
});
// Names the last row of the table; move it on when a row is appended.
static_assert(kNetTexts.covers(NetText::FtpListingIncomplete));

}  // namespace

QString netText(NetText text) { return kNetTexts.text(text); }

// For failures only: no status is treated as success, so even 200 would yield "request failed".
// With service "S3", 403 gives "S3 denied access (HTTP 403). Check the username and password."
PluginException httpFailure(int status, const QString& service) {
  const QString n = QString::number(status);
  if (status == 401 || status == 403)
    return PluginException(
        ErrorCode::authRequired,
        service + netText(NetText::DeniedPrefix) + n + netText(NetText::DeniedSuffix), false);
  // The text names neither service nor status, so a missing file reads the same as in the other
  // file sources.
  if (status == 404)
    return PluginException(ErrorCode::notFound, fileText(FileText::DoesNotExist), false);
  // The last argument is true only from 500 up: 503 passes true, while 400 and 429 pass false
  // under the same error code.
  return PluginException(
      ErrorCode::networkUnavailable,
      service + netText(NetText::RequestFailedPrefix) + n + netText(NetText::RequestFailedSuffix),
      status >= 500);
}

}  // namespace cdl::sources
