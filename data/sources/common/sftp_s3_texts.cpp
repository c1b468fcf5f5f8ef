/*
 * Looks up the user messages of the SFTP and S3 sources in a compile-time table with one row per
 * SftpS3Text value. Each row gives the English, Simplified Chinese and Traditional Chinese
 * wording, and sftpS3Text() picks the one for the current language.
 */
#include "data/sources/common/sftp_s3_texts.h"

#include "core/l10n/text_table.h"

namespace cdl::sources {
namespace {

constexpr auto kSftpS3Texts = makeTextTable<SftpS3Text>({
    {SftpS3Text::SftpSignInFailed, "SFTP sign-in failed. Check the username and password.",
     "SFTP 登录失败，请检查用户名和密码。", "SFTP 登入失敗，請檢查使用者名稱和密碼。"},
    {SftpS3Text::SftpNotEnabled, "SFTP is not enabled on the server.", "服务器未启用 SFTP。",
     "伺服器未啟用 SFTP。"},
    {SftpS3Text::SftpNoPermission, "No permission to access this path.", "没有权限访问该路径。",
     "沒有權限存取該路徑。"},
    {SftpS3Text::SftpRequestFailed, "SFTP request failed.", "SFTP 请求失败。", "SFTP 請求失敗。"},
    {SftpS3Text::SftpConnectionFailed, "SFTP connection failed.", "SFTP 连接失败。",
     "SFTP 連線失敗。"},
    {SftpS3Text::SftpCannotPlay, "Cannot play this SFTP file.", "无法播放该 SFTP 文件。",
     "無法播放該 SFTP 檔案。"},
    {SftpS3Text::SftpHostKeyChanged,
     "The SFTP server presented a different host key than before. The connection was refused to "
     "protect your credentials.",
     "SFTP 服务器出示的主机密钥与之前不同。为保护您的凭据，已拒绝连接。",
     "SFTP 伺服器出示的主機金鑰與先前不同。為保護您的憑證，已拒絕連線。"},
    {SftpS3Text::S3ListingIncomplete, "The S3 listing was cut short by the server.",
     "S3 服务器返回的列表不完整。", "S3 伺服器傳回的清單不完整。"},
});
// Checks the last enumerator at compile time. A value appended to SftpS3Text needs its own row
// above, and this line should then name that value.
static_assert(kSftpS3Texts.covers(SftpS3Text::S3ListingIncomplete));

}  // namespace

QString sftpS3Text(SftpS3Text text) { return kSftpS3Texts.text(text); }

}  // namespace cdl::sources
